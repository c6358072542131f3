#include "pairing/server.h"

#include <asio.hpp>

#include <charconv>
#include <optional>
#include <thread>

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
  }
  return "Unknown";
}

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

}  // namespace

std::string reply_bytes(const HttpReply& reply) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, status_text(reply.status));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (reply.status != 204) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

void handle_pairing_request(SessionSlot& slot, const HttpRequest& request, Clock::time_point now,
                            const std::function<void(const HttpReply&)>& answer) {
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return answer(text_reply(404, "无活动会话"));
  PairingSession& session = *slot.session;
  if (!is_valid(session, now)) {
    PX_INFO(kServerLog, "配对会话已过期");
    slot.session.reset();
    return answer(text_reply(410, "会话已过期"));
  }
  if (request.method == "OPTIONS") {
    HttpReply reply{204, {}, {}};
    add_cors(reply);
    return answer(reply);
  }
  if (request.method == "GET" && request.target == "/pairing/info") {
    return answer(json_reply(200, Json{{"paired", session.paired},
                                       {"remainingSeconds", remaining_seconds(session, now)}}));
  }
  if (request.method == "POST" && request.target == "/pairing/authorize") {
    if (request.body_state == BodyState::TooLarge) return answer(text_reply(413, "请求体过大"));
    if (request.body_state == BodyState::Unreadable || px::find_utf8_error(request.body)) {
      return answer(text_reply(400, "读取请求体失败"));
    }
    std::optional<Authorize> auth = read_authorize(request.body);
    if (!auth) return answer(text_reply(400, "无效的请求格式"));
    if (auth->code != session.code) return answer(authorize_reply(401, false, "配对码错误"));
    session.paired = true;
    session.token = std::move(auth->token);
    session.email = std::move(auth->email);
    answer(authorize_reply(200, true, "配对成功"));
    PX_INFO(kServerLog, "配对授权成功");
    return;
  }
  answer(text_reply(404, "Not Found"));
}

std::expected<RequestHead, std::string> parse_request_head(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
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
    pos = end + 2;
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("malformed header"));
    const std::string name = lower(field.substr(0, colon));
    const std::string_view value = px::trim_ascii(field.substr(colon + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty() ||
          (out.content_length && *out.content_length != n)) {
        out.malformed_length = true;
      } else {
        out.content_length = n;
      }
    } else if (name == "transfer-encoding") {
      out.chunked = true;
    } else if (name == "expect" && lower(value) == "100-continue") {
      out.expect_continue = true;
    }
  }
  return out;
}

struct PairingServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  ServerLimits limits;
  std::optional<asio::ip::tcp::socket> client;

  // Runs the context until done is set (the handlers set it); a timer's
  // handler closes the client socket at the deadline, which ends the
  // pending operation.
  void run_until(const bool& done) {
    io.restart();
    while (!done && io.run_one() > 0) {
    }
  }

  bool write_all(std::string_view bytes) {
    if (!client) return false;
    bool done = false;
    bool ok = false;
    asio::steady_timer timer(io);
    timer.expires_after(limits.write_timeout);
    timer.async_wait([this](const asio::error_code& ec) {
      if (!ec && client) {
        asio::error_code ignored;
        client->close(ignored);
      }
    });
    asio::async_write(*client, asio::buffer(bytes.data(), bytes.size()),
                      [&](const asio::error_code& ec, std::size_t) {
                        ok = !ec;
                        done = true;
                      });
    run_until(done);
    timer.cancel();
    io.restart();
    io.poll();
    return ok;
  }

  // Reads the head and the body within the deadline; false: the connection
  // is to be dropped unanswered.
  bool read_request(HttpRequest& request) {
    std::string data;
    std::array<char, 4096> buffer{};
    bool timed_out = false;
    asio::steady_timer timer(io);
    timer.expires_after(limits.read_timeout);
    timer.async_wait([this, &timed_out](const asio::error_code& ec) {
      if (!ec && client) {
        timed_out = true;
        asio::error_code ignored;
        client->close(ignored);
      }
    });
    auto finish = [&](bool result) {
      timer.cancel();
      io.restart();
      io.poll();
      return result && !timed_out;
    };
    // Reads once more into data; false on an error or the deadline.
    auto read_some = [&]() {
      bool done = false;
      bool ok = false;
      client->async_read_some(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t n) {
        ok = !ec;
        if (ok) data.append(buffer.data(), n);
        done = true;
      });
      run_until(done);
      return ok && !timed_out;
    };

    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > limits.max_head_bytes) return finish(false);
      if (!read_some()) return finish(false);
    }
    if (head_end > limits.max_head_bytes) return finish(false);
    auto head = parse_request_head(std::string_view(data).substr(0, head_end + 2));
    if (!head) return finish(false);
    request.method = head->method;
    request.target = head->target;
    data.erase(0, head_end + 4);

    if (head->chunked || head->malformed_length) {
      request.body_state = BodyState::Unreadable;
      return finish(true);
    }
    const std::size_t length = head->content_length.value_or(0);
    if (length > limits.max_body_bytes) {
      request.body_state = BodyState::TooLarge;
      return finish(true);
    }
    if (head->expect_continue && data.size() < length) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      bool done = false;
      bool ok = false;
      asio::async_write(*client, asio::buffer(kContinue.data(), kContinue.size()),
                        [&](const asio::error_code& ec, std::size_t) {
                          ok = !ec;
                          done = true;
                        });
      run_until(done);
      if (!ok || timed_out) return finish(false);
    }
    while (data.size() < length) {
      if (!read_some()) return finish(false);
    }
    data.resize(length);
    request.body = std::move(data);
    request.body_state = BodyState::Complete;
    return finish(true);
  }

  void close_client() {
    if (!client) return;
    asio::error_code ignored;
    client->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    client->close(ignored);
    client.reset();
  }
};

PairingServer::PairingServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PairingServer::~PairingServer() {
  impl_->close_client();
}

std::expected<std::unique_ptr<PairingServer>, std::string> PairingServer::bind(
    const std::string& host, std::uint16_t port, ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(ec.message());
  const asio::ip::tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return std::unique_ptr<PairingServer>(new PairingServer(std::move(impl)));
}

std::uint16_t PairingServer::port() const noexcept {
  asio::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

PairingServer::Wait PairingServer::next_request(std::chrono::milliseconds wait,
                                                HttpRequest& request) {
  Impl& s = *impl_;
  s.close_client();
  asio::ip::tcp::socket socket(s.io);
  std::optional<asio::error_code> accepted;
  s.acceptor.async_accept(socket, [&](const asio::error_code& ec) { accepted = ec; });
  s.io.restart();
  s.io.run_for(wait);
  if (!accepted) {
    asio::error_code ignored;
    s.acceptor.cancel(ignored);
    s.io.restart();
    s.io.run();
    if (!accepted || *accepted == asio::error::operation_aborted) return Wait::Timeout;
  }
  if (*accepted) {
    // A connection that went away before it was taken, or a passing lack of
    // descriptors, is no request; a listener that is gone ends the server.
    if (*accepted == asio::error::bad_descriptor || !s.acceptor.is_open()) return Wait::Failed;
    return Wait::Timeout;
  }
  s.client.emplace(std::move(socket));
  request = HttpRequest{};
  if (!s.read_request(request)) {
    s.close_client();
    return Wait::Timeout;
  }
  return Wait::Request;
}

void PairingServer::reply(const HttpReply& reply) {
  impl_->write_all(reply_bytes(reply));
  impl_->close_client();
}

void PairingServer::drop() {
  impl_->close_client();
}

bool port_is_free(const std::string& host, std::uint16_t port) {
  auto server = PairingServer::bind(host, port);
  return server.has_value();
}

void pairing_server_loop(std::unique_ptr<PairingServer> server, std::shared_ptr<SessionSlot> slot,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::function<Clock::time_point()> now) {
  constexpr auto kWait = std::chrono::milliseconds(500);
  while (!stop->load()) {
    HttpRequest request;
    const PairingServer::Wait got = server->next_request(kWait, request);
    if (got == PairingServer::Wait::Failed) break;
    if (got == PairingServer::Wait::Timeout) continue;
    handle_pairing_request(*slot, request, now(),
                           [&](const HttpReply& reply) { server->reply(reply); });
  }
  PX_INFO(kServerLog, "配对服务器已停止");
  server.reset();
  slot.reset();
}

}  // namespace pexora::pairing
