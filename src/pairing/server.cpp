/*
 * Runs a one-request-per-connection HTTP server on a single io_context and answers its requests
 * from the pairing session. A Connection reads until head and body are complete, hands the request
 * to the handler, writes the reply and closes; Impl accepts the sockets, keeps the open
 * connections in a list and watches the stop flag. handle_pairing_request holds the pairing rules
 * and works under the slot's mutex, the session being shared with code outside the serving thread.
 * A server is bound first, then served, and closed once serve() has returned; pairing_server_loop
 * does the last two.
 */
#include "pairing/server.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <list>
#include <optional>

#include <fmt/format.h>

#include "px/utils/log.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"

namespace pexora::pairing {
namespace {

constexpr std::string_view kServerLog = "pexora_lib::pairing";

constexpr std::string_view kTextType = "text/plain; charset=UTF-8";
constexpr std::string_view kJsonType = "application/json";

std::string_view status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
  }
  return "Unknown";
}

// Lets a web page from any origin read the reply. Content-Type has to be allowed by name because a
// browser asks with OPTIONS before it posts application/json.
void add_cors(HttpReply& reply) {
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  reply.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
}

HttpReply text_reply(int status, std::string_view body) {
  HttpReply reply{status, {{"Content-Type", std::string(kTextType)}}, std::string(body)};
  return reply;
}

HttpReply json_reply(int status, const Json& body) {
  HttpReply reply{status, {{"Content-Type", std::string(kJsonType)}}, body.dump()};
  add_cors(reply);
  return reply;
}

HttpReply authorize_reply(int status, bool success, std::string_view message) {
  return json_reply(status, Json{{"success", success}, {"message", message}});
}

struct Authorize {
  std::string code;
  std::string token;
  std::string email;
};

// All three fields must be present and be strings, or there is no result; an empty string passes,
// and other keys are ignored.
std::optional<Authorize> read_authorize(std::string_view body) {
  auto doc = px::json::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Authorize out;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"code", &out.code},
                            {"token", &out.token},
                            {"email", &out.email}}) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

std::string lower(std::string_view text) {
  return px::ascii_lower(text);
}

// The client's address; an IPv4 client on a dual-stack socket as IPv4.
std::string peer_address(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(ec);
  // A client that has already gone gives an empty address, which then serves as the key for its
  // wrong codes like any other.
  if (ec) return {};
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

std::string reply_bytes(const HttpReply& reply) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, status_text(reply.status));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  // The length counts bytes, not characters, which matters for the Chinese texts. HTTP does not
  // allow the field on a 204.
  if (reply.status != 204) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

// The checks run in a fixed order: a missing or expired session is answered before method and
// target are looked at, so even an OPTIONS request gets 404 or 410 then.
void handle_pairing_request(SessionSlot& slot, const HttpRequest& request, Clock::time_point now,
                            const std::function<void(const HttpReply&)>& answer) {
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return answer(text_reply(404, "无活动会话"));
  PairingSession& session = *slot.session;
  if (!is_valid(session, now)) {
    PX_INFO(kServerLog, "配对会话已过期");
    // This destroys what session refers to, so the reference must not be used after it.
    slot.session.reset();
    return answer(text_reply(410, "会话已过期"));
  }
  if (request.method == "OPTIONS") {
    HttpReply reply{204, {}, {}};
    add_cors(reply);
    return answer(reply);
  }
  // The target is compared whole, so "/pairing/info?x=1" ends in the 404 at the bottom.
  if (request.method == "GET" && request.target == "/pairing/info") {
    return answer(json_reply(200, Json{{"paired", session.paired},
                                       {"remainingSeconds", remaining_seconds(session, now)}}));
  }
  if (request.method == "POST" && request.target == "/pairing/authorize") {
    // With TooLarge or Unreadable the body was never filled in, so the state has to be checked
    // before the body is parsed.
    if (request.body_state == BodyState::TooLarge) return answer(text_reply(413, "请求体过大"));
    if (request.body_state == BodyState::Unreadable || px::find_utf8_error(request.body)) {
      return answer(text_reply(400, "读取请求体失败"));
    }
    std::optional<Authorize> auth = read_authorize(request.body);
    if (!auth) return answer(text_reply(400, "无效的请求格式"));
    // A code pairs once: what the TV signs in with is what the first phone
    // sent.
    if (session.paired) return answer(authorize_reply(401, false, "配对码错误"));
    // Wrong codes count against the address they came from, so a neighbour
    // that guesses spends its own tries and leaves the code to the phone.
    auto counted = session.wrong_codes.find(request.peer);
    // An address already counted is refused once it has used up its tries; a new one is refused
    // when the table is full, which bounds the table's size. Both come before the code is
    // compared, so a refused client gets 429 even with the right code.
    const bool refused = counted != session.wrong_codes.end()
                             ? counted->second >= kMaxWrongCodes
                             : session.wrong_codes.size() >= kMaxCountedClients;
    if (refused) return answer(authorize_reply(429, false, "尝试次数过多"));
    if (auth->code != session.code) {
      if (counted == session.wrong_codes.end()) {
        counted = session.wrong_codes.emplace(request.peer, 0).first;
        // A full table takes no newcomers, so the size reaches the limit at one insertion and the
        // warning is not repeated for each refusal.
        if (session.wrong_codes.size() == kMaxCountedClients) {
          PX_WARN(kServerLog, "发送错误配对码的客户端过多，其他客户端已被拒绝");
        }
      }
      // The try that reaches kMaxWrongCodes still gets 401; the next one from that address is
      // refused above and does not come here, so this is logged once per address.
      if (++counted->second == kMaxWrongCodes) {
        PX_WARN(kServerLog, "配对码错误次数过多，已拒绝客户端 {}", request.peer);
      }
      return answer(authorize_reply(401, false, "配对码错误"));
    }
    // The flag and the credentials change under one hold of the lock, so nobody else who takes it
    // sees paired without the token and email.
    session.paired = true;
    session.token = std::move(auth->token);
    session.email = std::move(auth->email);
    answer(authorize_reply(200, true, "配对成功"));
    PX_INFO(kServerLog, "配对授权成功");
    return;
  }
  answer(text_reply(404, "Not Found"));
}

// Takes the head with or without its closing empty line. Errors in the request line or a field
// without a colon fail the parse, while a bad length is just flagged, so that such a request can
// still be answered.
std::expected<RequestHead, std::string> parse_request_head(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Refuses an empty method, an empty target and a line with fewer than two spaces. In "GET
  // /pairing/info HTTP/1.1" the spaces are at 3 and 17, so the target is the 13 characters from 4
  // on.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) {
    return std::unexpected(std::string("malformed request line"));
  }
  std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return std::unexpected(std::string("not HTTP/1.x"));
  RequestHead out;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    // May point past the end when the last line has no line break; the loop condition then ends
    // the parse.
    pos = end + 2;
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("malformed header"));
    // Field names are case-insensitive in HTTP, hence the lower case before comparing.
    const std::string name = lower(field.substr(0, colon));
    const std::string_view value = px::trim_ascii(field.substr(colon + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first non-digit, so "12abc" leaves p short of the end and counts
      // as malformed, as do a sign, an empty value and an overflow. A repeated length is accepted
      // if it is the same number.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty() ||
          (out.content_length && *out.content_length != n)) {
        out.malformed_length = true;
      } else {
        out.content_length = n;
      }
    } else if (name == "transfer-encoding") {
      // Set for any transfer encoding, whatever its value, since the body is read by length alone.
      out.chunked = true;
    } else if (name == "expect" && lower(value) == "100-continue") {
      out.expect_continue = true;
    }
  }
  return out;
}

// One connection: its request read within the deadline, then its reply
// written. Everything runs on the serving thread.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(asio::io_context& io, asio::ip::tcp::socket s, const ServerLimits& l)
      : socket(std::move(s)), timer(io), limits(l) {}

  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  // Refers to the limits in PairingServer::Impl, which therefore has to be there for as long as
  // the connection is in use.
  const ServerLimits& limits;
  std::array<char, 4096> buffer{};
  std::string data;
  std::optional<RequestHead> head;
  std::string out;
  // Set once the request has gone to the handler; Impl::take() prefers to drop connections where
  // it is still false.
  bool answered = false;
  // Handlers that were queued or cancelled when close() ran still get called; they look at this
  // before touching data or the socket.
  bool closed = false;
  std::function<void(Connection&)> on_request;
  std::function<void(Connection&)> on_closed;

  // One timer covers the whole request and is not restarted by later reads, so a client sending
  // byte by byte gains no time. This cannot be done in the constructor, where shared_from_this()
  // does not work yet.
  void begin() {
    timer.expires_after(limits.read_timeout);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->close();
    });
    read_more();
  }

  void read_more() {
    socket.async_read_some(asio::buffer(buffer),
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             if (self->closed) return;
                             if (ec) return self->close();
                             self->data.append(self->buffer.data(), n);
                             self->take();
                           });
  }

  // Looks at what has arrived: more to read, a request to answer, or a
  // connection to drop.
  void take() {
    // Runs once per connection; later calls, for more body or after 100 Continue, find head set
    // and go straight to the body check.
    if (!head) {
      const std::size_t head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (data.size() > limits.max_head_bytes) return close();
        return read_more();
      }
      // Needed besides the check above, because a single read can bring the excess bytes and the
      // end of the head together.
      if (head_end > limits.max_head_bytes) return close();
      // For "GET / HTTP/1.1" and an empty line, head_end is 14: the parser gets 16 bytes, with the
      // line break, and 18 are erased, so data then starts with the body.
      auto parsed = parse_request_head(std::string_view(data).substr(0, head_end + 2));
      if (!parsed) return close();
      head = std::move(*parsed);
      data.erase(0, head_end + 4);
      request.method = head->method;
      request.target = head->target;
      if (head->chunked || head->malformed_length) {
        request.body_state = BodyState::Unreadable;
        return dispatch();
      }
      // Judged by the announced length, so an oversized body is answered without waiting for it. A
      // length equal to the limit is accepted.
      if (head->content_length.value_or(0) > limits.max_body_bytes) {
        request.body_state = BodyState::TooLarge;
        return dispatch();
      }
      // Such a client may hold its body back until it is told to go on; if the body has already
      // come, the interim reply is left out.
      if (head->expect_continue && data.size() < head->content_length.value_or(0)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                            if (self->closed) return;
                            if (ec) return self->close();
                            self->take();
                          });
        return;
      }
    }
    const std::size_t length = head->content_length.value_or(0);
    if (data.size() < length) return read_more();
    // Drops whatever follows the body, as a connection carries one request.
    data.resize(length);
    request.body = std::move(data);
    request.body_state = BodyState::Complete;
    dispatch();
  }

  void dispatch() {
    answered = true;
    // Ends the read deadline; reply() sets the same timer again for the write.
    timer.cancel();
    on_request(*this);
    // The handler has to answer before it returns: reply() fills out, and reply_bytes never gives
    // an empty text.
    if (out.empty()) close();  // a handler that did not answer
  }

  void reply(const HttpReply& reply) {
    if (closed) return;
    // Kept in a member because the write goes on after this call, which may come from a handler
    // whose reply is a temporary.
    out = reply_bytes(reply);
    timer.expires_after(limits.write_timeout);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->close();
    });
    asio::async_write(
        socket, asio::buffer(out),
        [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
  }

  void close() {
    if (closed) return;
    // Set first, so a second call, such as from the timer after the write has ended, does nothing.
    closed = true;
    const auto keep = shared_from_this();  // on_closed lets go of the list's hold
    asio::error_code ignored;
    timer.cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (on_closed) on_closed(*this);
  }

  HttpRequest request;
};

// The handlers capture this as a plain pointer, so an Impl must stay at one address, which the
// unique_ptr in PairingServer provides. The context alone is shared, so that an interrupter can
// outlive the server.
struct PairingServer::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::ip::tcp::acceptor acceptor{*io};
  asio::steady_timer stop_check{*io};
  asio::steady_timer accept_retry{*io};
  ServerLimits limits;
  // In the order they came; the oldest goes first when there are too many.
  std::list<std::shared_ptr<Connection>> connections;
  // Borrowed from serve()'s caller, as is stop; both are set before the context runs.
  const Handler* handler = nullptr;
  const std::atomic<bool>* stop = nullptr;
  bool failed = false;

  void accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) {
        // A listener that is gone ends the server; a connection that went
        // away before it was taken, or a passing lack of descriptors, is no
        // request, and the next is taken a moment later.
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::bad_descriptor || !acceptor.is_open()) {
          failed = true;
          io->stop();
          return;
        }
        // Without the pause, a lasting shortage of descriptors would make accept fail again at
        // once and keep the thread spinning.
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](const asio::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      take(std::move(socket));
      accept();
    });
  }

  void take(asio::ip::tcp::socket socket) {
    // Makes room before adding, so the list stays within the limit. bind() raises a limit of 0 to
    // 1, which guarantees that the list is not empty when begin() is used here.
    if (connections.size() >= limits.max_connections) {
      auto oldest = std::find_if(connections.begin(), connections.end(),
                                 [](const auto& c) { return !c->answered; });
      if (oldest == connections.end()) oldest = connections.begin();
      (*oldest)->close();
    }
    // The address has to be read before the socket is moved into the connection.
    std::string peer = peer_address(socket);
    auto connection = std::make_shared<Connection>(*io, std::move(socket), limits);
    connection->request.peer = std::move(peer);
    connection->on_request = [this](Connection& c) {
      (*handler)(c.request, [&c](const HttpReply& reply) { c.reply(reply); });
    };
    connection->on_closed = [this](Connection& c) {
      connections.remove_if([&c](const auto& held) { return held.get() == &c; });
    };
    // The callbacks and the place in the list come before begin(), since the handlers it starts
    // rely on them.
    connections.push_back(connection);
    connection->begin();
  }

  // The flag is a plain atomic that cannot wake the context, so a timer looks at it and starts
  // itself again.
  void watch_stop() {
    stop_check.expires_after(std::chrono::milliseconds(500));
    stop_check.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      if (stop->load()) return io->stop();
      watch_stop();
    });
  }

  // Can be called again, as when the destructor follows close(): the cancels then have no effect
  // and the list is empty. It must not run beside serve(), because the list has no lock.
  void close_all() {
    asio::error_code ignored;
    acceptor.close(ignored);
    stop_check.cancel();
    accept_retry.cancel();
    // close() takes each out of the list.
    while (!connections.empty()) connections.front()->close();
  }
};

PairingServer::PairingServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PairingServer::~PairingServer() {
  // Closing a connection calls back into Impl to leave the list, so this has to happen while impl_
  // is still whole.
  impl_->close_all();
}

std::expected<std::unique_ptr<PairingServer>, std::string> PairingServer::bind(
    const std::string& host, std::uint16_t port, ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  if (impl->limits.max_connections == 0) impl->limits.max_connections = 1;
  asio::error_code ec;
  // Takes numeric addresses; a host name is not looked up and fails here.
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(ec.message());
  const asio::ip::tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets the port be bound again while old connections from an earlier server linger in TIME_WAIT.
  // Each step runs if the one before succeeded, so ec keeps the first failure.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return std::unique_ptr<PairingServer>(new PairingServer(std::move(impl)));
}

std::uint16_t PairingServer::port() const noexcept {
  asio::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  // With port 0 in bind() this is the port the system chose; after the listener is closed it is 0.
  return ec ? 0 : endpoint.port();
}

bool PairingServer::serve(const Handler& handler, const std::atomic<bool>& stop) {
  Impl& s = *impl_;
  s.handler = &handler;
  s.stop = &stop;
  s.failed = false;
  // The watcher first looks after 500 ms, so a flag that is already set is caught here.
  if (stop.load()) return true;
  s.accept();
  s.watch_stop();
  // An interrupt that came before this returns at once: the context stays
  // stopped until restarted, and nothing here restarts it.
  s.io->run();
  // A stop through the flag or an interrupter counts as success; failed is set when the listener
  // is gone.
  return !s.failed;
}

void PairingServer::close() {
  impl_->close_all();
}

std::function<void()> PairingServer::interrupter() const {
  // Holds the context itself and not the server, so calling it later touches nothing that the
  // server's destruction has freed.
  return [io = impl_->io] { io->stop(); };
}

// Any failure of bind() reads as not free, including a host that is no numeric address. The
// listener closes when server goes out of scope.
bool port_is_free(const std::string& host, std::uint16_t port) {
  auto server = PairingServer::bind(host, port);
  return server.has_value();
}

void pairing_server_loop(std::unique_ptr<PairingServer> server, std::shared_ptr<SessionSlot> slot,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::function<Clock::time_point()> now) {
  // Captures the parameters by reference, which works because serve() returns before they go. now
  // is asked for each request, so expiry is judged at the time of the answer.
  const PairingServer::Handler handler = [&](const HttpRequest& request, const auto& answer) {
    handle_pairing_request(*slot, request, now(), answer);
  };
  (void)server->serve(handler, *stop);
  // Closes the port and drops unfinished connections before the end is logged, whether serve()
  // stopped or failed.
  server->close();
  PX_INFO(kServerLog, "配对服务器已停止");
  server.reset();
  slot.reset();
}

}  // namespace pexora::pairing
