#include "shell/bridge/loopback_bridge.h"

#include <asio.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <list>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/call_router.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/log.h"
#include "px/utils/random.h"
#include "shell/bridge/http_request.h"

namespace pexora::shell {
namespace {

constexpr std::string_view kLoopbackBridgeLog = "webview_shell::bridge";

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes taken from a socket at a time, into the one buffer of the I/O thread.
constexpr std::size_t kReadChunk = 64 << 10;
// After a refusal the rest of a request is read and dropped for a moment, so
// that closing does not reset the connection before the client reads why.
constexpr std::size_t kMaxDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

bool is_loopback_host(std::string_view host) {
  if (host == "::1") return true;
  // 127.0.0.0/8 in dotted form
  unsigned parts[4] = {};
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = (i < 3) ? host.find('.', start) : host.size();
    if (end == std::string_view::npos || end == start || end - start > 3) return false;
    auto piece = host.substr(start, end - start);
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || ptr != piece.data() + piece.size() || parts[i] > 255) return false;
    start = end + 1;
  }
  return parts[0] == 127;
}

std::string json_text(const app::Json& value) {
  return value.dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A record argument (an object read into a record of fixed fields) whose
// object names a field twice is refused, as the dispatcher refuses any
// argument it cannot read; the parsed payload has kept only one of the two.
std::optional<std::string> repeated_record_field(std::string_view command, std::string_view body) {
  const auto index = app::find_command(command);
  if (!index) return std::nullopt;
  const app::CommandSpec& spec = app::kCommandSpecs[*index];
  if (spec.mode == app::Mode::Inline) return std::nullopt;  // its arguments are ignored
  for (const app::ParamSpec& param : spec.params.view()) {
    if (param.kind != app::ArgKind::Record) continue;
    if (auto key = http::repeated_key_in_member(body, param.key)) {
      return app::argument_error(param.key, spec.name, fmt::format("duplicate field `{}`", *key));
    }
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// One chunk of a chunked response.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

}  // namespace

std::expected<BridgeAddress, std::string> parse_bridge_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format("bridge address `{}` must be HOST:PORT", text));
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!is_loopback_host(host)) {
    return std::unexpected(fmt::format("bridge address `{}` is not a loopback address", text));
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::unexpected(fmt::format("bridge port `{}` is not a port number", port_text));
  }
  return BridgeAddress{std::string(host), static_cast<std::uint16_t>(port)};
}


// The way from a command's worker back to the I/O thread; closed when the
// bridge stops, after which answers are dropped.
struct AnswerHub {
  std::mutex mutex;
  asio::io_context* io = nullptr;

  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (io != nullptr) asio::post(*io, std::forward<F>(f));
  }
};

class LoopbackBridge::Server {
 public:
  class Connection;

  // An open event stream: the events not yet written (bounded; the oldest go
  // first) and whether a flush is already on its way to the I/O thread.
  struct Subscriber {
    std::mutex mutex;
    std::deque<std::string> messages;
    bool flush_posted = false;
    std::weak_ptr<Connection> connection;
  };

  explicit Server(LoopbackBridge& owner) : owner_(owner), limits_(owner.limits_) {
    hub_->io = &io_;
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::expected<std::uint16_t, std::string> start(const BridgeAddress& address);
  void stop();
  void emit(std::string message);
  std::size_t open_connections() const { return open_.load(); }

 private:
  void accept();
  // Closes the oldest connection that has not shown the token; false when
  // every open connection has.
  bool make_room();
  void shut_down_connections();  // on the I/O thread
  bool host_allowed(std::string_view host) const;
  bool authorised(const http::RequestHead& head, bool allow_query_token) const;

  LoopbackBridge& owner_;
  const BridgeLimits& limits_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_retry_{io_};
  std::thread thread_;
  std::shared_ptr<AnswerHub> hub_ = std::make_shared<AnswerHub>();
  std::vector<char> read_buffer_ = std::vector<char>(kReadChunk);  // I/O thread only
  std::list<std::weak_ptr<Connection>> connections_;               // I/O thread only
  // The connections that have not shown the token, oldest first.
  std::list<std::weak_ptr<Connection>> unauthenticated_;  // I/O thread only
  std::size_t live_ = 0;              // connections not closed yet; I/O thread only
  std::atomic<std::size_t> open_{0};  // sockets held, closed ones included until released
  std::vector<std::string> allowed_hosts_;
  std::mutex subscribers_mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

// One client connection, handled on the I/O thread alone. Requests are read
// one at a time and answered in order; the bytes of a pipelined request wait
// in the input until the one before is answered. While a command runs the
// socket is still watched, so that a hang-up cancels the command.
class LoopbackBridge::Server::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket)
      : server_(server), limits_(server.limits_), socket_(std::move(socket)), timer_(server.io_) {
    ++server_.open_;
  }
  ~Connection() {
    if (state_ == State::Running) stop_.request_stop();
    if (registered_) server_.connections_.erase(registration_);
    if (state_ != State::Closed) forget();
    --server_.open_;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // over_cap: admitted past the cap; served only if its request carries the
  // token.
  void start(bool over_cap);
  void close();
  void flush_events();
  void answer(int status, std::string body);

 private:
  enum class State : std::uint8_t { Head, Body, Running, Writing, Stream, Drain, Closed };
  enum class After : std::uint8_t { Nothing, NextRequest, Drain };
  struct Output {
    std::string bytes;
    After after;
  };

  void wait_readable();
  void on_readable(std::error_code ec);
  void process();
  void on_head();
  void read_body();
  void dispatch();
  void start_stream();
  void respond(int status, const app::Json& value, bool close_after);
  void respond_text(int status, std::string body, bool close_after);
  void write(std::string bytes, After after);
  void write_next();
  void arm(std::chrono::milliseconds after);
  void arm_keep_alive();
  void release_input();
  void mark_authenticated();
  // Leaves the live count and the unauthenticated list.
  void forget();

  Server& server_;
  const BridgeLimits& limits_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  std::list<std::weak_ptr<Connection>>::iterator registration_;
  bool registered_ = false;
  std::list<std::weak_ptr<Connection>>::iterator pending_;  // in unauthenticated_
  bool authenticated_ = false;                              // a request of it carried the token
  bool over_cap_ = false;
  State state_ = State::Head;
  bool waiting_ = false;     // a readiness wait is pending
  bool peer_closed_ = false;  // the client sent its end of the stream
  bool head_started_ = false;
  std::string input_;  // received, not yet consumed
  std::size_t drained_ = 0;

  // The request being read or run.
  http::RequestHead head_;
  bool keep_alive_ = true;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // of a Content-Length body
  http::ChunkedDecoder decoder_;
  std::string body_;
  std::stop_source stop_{std::nostopstate};
  std::shared_ptr<Connection> keep_;  // holds the connection while its command runs

  std::deque<Output> output_;
  bool writing_ = false;

  std::shared_ptr<Subscriber> subscriber_;
  Clock::time_point last_event_write_{};
};

void LoopbackBridge::Server::Connection::start(bool over_cap) {
  server_.connections_.push_front(weak_from_this());
  registration_ = server_.connections_.begin();
  registered_ = true;
  server_.unauthenticated_.push_back(weak_from_this());
  pending_ = std::prev(server_.unauthenticated_.end());
  ++server_.live_;
  over_cap_ = over_cap;
  std::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  // Until it shows the token a connection is anyone's: its head comes soon
  // or it goes.
  arm(limits_.head_timeout);
  wait_readable();
}

void LoopbackBridge::Server::Connection::mark_authenticated() {
  if (authenticated_) return;
  authenticated_ = true;
  server_.unauthenticated_.erase(pending_);
}

void LoopbackBridge::Server::Connection::forget() {
  if (!authenticated_) server_.unauthenticated_.erase(pending_);
  authenticated_ = true;  // out of the list either way
  --server_.live_;
}

void LoopbackBridge::Server::Connection::close() {
  if (state_ == State::Closed) return;
  if (state_ == State::Running) stop_.request_stop();
  forget();
  state_ = State::Closed;
  keep_.reset();
  if (subscriber_) {
    std::lock_guard lock(server_.subscribers_mutex_);
    server_.subscribers_.remove(subscriber_);
    subscriber_.reset();
  }
  ++timer_generation_;
  timer_.cancel();
  std::error_code ec;
  socket_.close(ec);
  output_.clear();
  release_input();
  std::string().swap(body_);
}

void LoopbackBridge::Server::Connection::release_input() {
  if (input_.empty() && input_.capacity() > kReadChunk) std::string().swap(input_);
}

void LoopbackBridge::Server::Connection::wait_readable() {
  if (waiting_ || peer_closed_ || state_ == State::Closed) return;
  waiting_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
    self->waiting_ = false;
    self->on_readable(ec);
  });
}

void LoopbackBridge::Server::Connection::on_readable(std::error_code ec) {
  if (state_ == State::Closed) return;
  std::size_t n = 0;
  if (!ec) n = socket_.read_some(asio::buffer(server_.read_buffer_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_readable();
  if (ec) {
    peer_closed_ = true;
    // A command nobody waits for is told to stop; a response being written
    // is finished first.
    if (state_ == State::Writing) return;
    return close();
  }
  const std::string_view data(server_.read_buffer_.data(), n);
  switch (state_) {
    case State::Drain:
      drained_ += n;
      if (drained_ > kMaxDrainBytes) return close();
      return wait_readable();
    case State::Stream:
      return wait_readable();  // nothing is expected from an event stream's client
    case State::Head:
    case State::Body:
      input_.append(data);
      return process();
    case State::Running:
    case State::Writing:
      // A pipelined request; it is read once the one before is answered. Past
      // the bound the socket is left unread until then.
      input_.append(data);
      if (input_.size() < limits_.max_head_bytes + kReadChunk) wait_readable();
      return;
    case State::Closed:
      return;
  }
}

void LoopbackBridge::Server::Connection::process() {
  if (state_ == State::Body) return read_body();
  if (state_ != State::Head) return;
  if (input_.empty()) {
    release_input();
    return wait_readable();
  }
  if (!head_started_) {
    head_started_ = true;
    // Without the token shown the deadline runs from the opening (or the
    // answer before), however slowly the bytes come.
    if (authenticated_) arm(limits_.head_timeout);
  }
  http::HeadParse parsed = http::parse_request_head(input_, limits_.max_head_bytes);
  switch (parsed.status) {
    case http::HeadStatus::Incomplete:
      return wait_readable();
    case http::HeadStatus::TooLarge:
      return respond(431, app::Json("the request head is too large"), true);
    case http::HeadStatus::Bad:
      return respond(400, app::Json(parsed.error), true);
    case http::HeadStatus::Complete:
      break;
  }
  input_.erase(0, parsed.consumed);
  head_ = std::move(parsed.head);
  head_started_ = false;
  on_head();
}

void LoopbackBridge::Server::Connection::on_head() {
  const http::RequestHead& h = head_;
  keep_alive_ = h.keep_alive();
  const std::string* length = h.find("content-length");
  const std::string* coding = h.find("transfer-encoding");
  // A refusal leaves any body unread, so the connection closes after it.
  const bool body_follows = coding != nullptr || (length != nullptr && *length != "0");
  const bool close_after = body_follows || !keep_alive_;
  auto refuse = [&](int status, std::string_view why) {
    respond(status, app::Json(why), close_after);
  };

  // Another name for this address is a page that rebound a DNS name to it.
  if (h.count("host") != 1) return refuse(400, "the request must carry one Host field");
  if (!server_.host_allowed(*h.find("host"))) return refuse(403, "forbidden host");
  if (h.count("authorization") > 1) return refuse(400, "more than one Authorization field");
  if (const std::string* origin = h.find("origin");
      origin != nullptr && *origin != server_.owner_.base_url()) {
    return refuse(403, "forbidden origin");
  }
  const bool events = h.method == "GET" && h.path == "/events";
  const bool invoke = h.method == "POST" && h.path.starts_with("/invoke/");
  if (!server_.authorised(h, events)) {
    if (over_cap_) {
      PX_WARN(kLoopbackBridgeLog, "loopback bridge refused a connection: {} are open",
              limits_.max_connections);
      return respond(503, app::Json("too many connections to the bridge"), true);
    }
    return refuse(401, "unauthorized");
  }
  mark_authenticated();
  if (!events && !invoke) return refuse(404, "not found");

  if (coding != nullptr) {
    if (length != nullptr) return refuse(400, "both Content-Length and Transfer-Encoding");
    if (h.count("transfer-encoding") != 1 || lowered(*coding) != "chunked") {
      return refuse(501, "unsupported transfer coding");
    }
  } else if (length != nullptr) {
    if (h.count("content-length") != 1) return refuse(400, "more than one Content-Length field");
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (length->empty() || ec != std::errc() || ptr != length->data() + length->size()) {
      return refuse(400, "malformed Content-Length");
    }
    remaining_ = n;
  } else {
    remaining_ = 0;
  }
  if (remaining_ > limits_.max_body_bytes) {
    return refuse(413, fmt::format("the request body is larger than {} bytes",
                                   limits_.max_body_bytes));
  }
  if (events) {
    if (body_follows) return refuse(400, "the event stream takes no body");
    return start_stream();
  }

  chunked_ = coding != nullptr;
  decoder_ = http::ChunkedDecoder();
  body_.clear();
  state_ = State::Body;
  arm(limits_.body_timeout);
  if (const std::string* expect = h.find("expect");
      expect != nullptr && lowered(*expect) == "100-continue" && body_follows) {
    write("HTTP/1.1 100 Continue\r\n\r\n", After::Nothing);
  }
  read_body();
}

void LoopbackBridge::Server::Connection::read_body() {
  if (chunked_) {
    std::size_t used = 0;
    auto status = decoder_.feed(input_, used, body_, limits_.max_body_bytes);
    input_.erase(0, used);
    switch (status) {
      case http::ChunkedDecoder::Status::NeedMore:
        return wait_readable();
      case http::ChunkedDecoder::Status::Bad:
        return respond(400, app::Json("malformed chunked body"), true);
      case http::ChunkedDecoder::Status::TooLarge:
        return respond(413,
                       app::Json(fmt::format("the request body is larger than {} bytes",
                                             limits_.max_body_bytes)),
                       true);
      case http::ChunkedDecoder::Status::Done:
        return dispatch();
    }
    return;
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_.size()));
  body_.append(input_, 0, n);
  input_.erase(0, n);
  remaining_ -= n;
  if (remaining_ > 0) return wait_readable();
  dispatch();
}

void LoopbackBridge::Server::Connection::dispatch() {
  release_input();
  const bool close_after = !keep_alive_;
  app::Call call;
  call.name = head_.path.substr(std::string_view("/invoke/").size());
  const std::string* type = head_.find("content-type");
  if (type != nullptr && lowered(*type).starts_with("application/octet-stream")) {
    call.payload = app::RawBytes{std::vector<std::uint8_t>(body_.begin(), body_.end())};
  } else if (body_.empty()) {
    call.payload = app::Json::object();
  } else {
    // The depth is checked before the parser builds a tree of it.
    if (http::json_nested_deeper_than(body_, limits_.max_json_depth)) {
      std::string().swap(body_);
      return respond(400,
                     app::Json(fmt::format("the request body is nested deeper than {} levels",
                                           limits_.max_json_depth)),
                     close_after);
    }
    app::Json parsed = app::Json::parse(body_, nullptr, false);
    if (parsed.is_discarded()) {
      std::string().swap(body_);
      return respond(400, app::Json("the request body is not valid JSON"), close_after);
    }
    if (auto repeated = repeated_record_field(call.name, body_)) {
      std::string().swap(body_);
      return respond(400, app::to_rejection(app::Rejection(std::move(*repeated))), close_after);
    }
    call.payload = std::move(parsed);
  }
  std::string().swap(body_);

  state_ = State::Running;
  ++timer_generation_;
  timer_.cancel();
  keep_ = shared_from_this();
  stop_ = std::stop_source();
  call.stop = stop_.get_token();
  auto hub = server_.hub_;
  std::weak_ptr<Connection> weak = weak_from_this();
  call.resolver = app::Resolver(
      [hub, weak](std::string text) {
        hub->post([weak, text = std::move(text)]() mutable {
          if (auto c = weak.lock()) c->answer(200, std::move(text));
        });
      },
      [hub, weak](app::Json value) {
        hub->post([weak, text = json_text(value)]() mutable {
          if (auto c = weak.lock()) c->answer(400, std::move(text));
        });
      });
  // The bridge stands for the main window showing the embedded front end.
  if (auto refused = server_.owner_.router_->route(std::move(call), true)) {
    keep_.reset();
    state_ = State::Head;  // nothing runs
    const int status = refused->reason == app::Refusal::Reason::NotFound ? 404 : 403;
    return respond(status, app::Json(std::move(refused->text)), close_after);
  }
  wait_readable();  // a hang-up now cancels the command
}

void LoopbackBridge::Server::Connection::answer(int status, std::string body) {
  if (state_ != State::Running) return;
  keep_.reset();
  respond_text(status, std::move(body), !keep_alive_);
}

void LoopbackBridge::Server::Connection::respond(int status, const app::Json& value,
                                                 bool close_after) {
  respond_text(status, json_text(value), close_after);
}

void LoopbackBridge::Server::Connection::respond_text(int status, std::string body,
                                                      bool close_after) {
  if (state_ == State::Closed) return;
  state_ = State::Writing;
  arm(limits_.body_timeout);  // a client that never reads is let go
  const char* connection = close_after                ? "Connection: close\r\n"
                           : head_.minor_version == 0 ? "Connection: keep-alive\r\n"
                                                      : "";
  // Head and body in one write: two small writes meet the client's delayed
  // acknowledgement.
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
      "Content-Length: {}\r\n{}\r\n",
      status, reason_phrase(status), body.size(), connection);
  out += body;
  write(std::move(out), close_after ? After::Drain : After::NextRequest);
}

void LoopbackBridge::Server::Connection::write(std::string bytes, After after) {
  output_.push_back(Output{std::move(bytes), after});
  if (!writing_) write_next();
}

void LoopbackBridge::Server::Connection::write_next() {
  if (output_.empty() || state_ == State::Closed) return;
  writing_ = true;
  asio::async_write(
      socket_, asio::buffer(output_.front().bytes),
      [self = shared_from_this()](std::error_code ec, std::size_t) {
        self->writing_ = false;
        if (self->state_ == State::Closed) return;
        if (ec) return self->close();
        const After after = self->output_.front().after;
        self->output_.pop_front();
        if (!self->output_.empty()) return self->write_next();
        switch (after) {
          case After::Nothing:
            if (self->state_ == State::Stream) {
              self->last_event_write_ = Clock::now();
              self->flush_events();
            }
            return;
          case After::NextRequest:
            if (self->peer_closed_) return self->close();
            self->state_ = State::Head;
            self->arm(self->authenticated_ ? self->limits_.idle_timeout
                                           : self->limits_.head_timeout);
            return self->process();
          case After::Drain: {
            self->state_ = State::Drain;
            std::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            self->input_.clear();
            self->release_input();
            if (self->peer_closed_) return self->close();
            self->arm(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
            return self->wait_readable();
          }
        }
      });
}

void LoopbackBridge::Server::Connection::arm(std::chrono::milliseconds after) {
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this(), generation](std::error_code ec) {
    if (ec || generation != self->timer_generation_) return;
    // Idle, or a request (or its answer) not moving within its time.
    self->close();
  });
}

void LoopbackBridge::Server::Connection::start_stream() {
  state_ = State::Stream;
  subscriber_ = std::make_shared<Subscriber>();
  subscriber_->connection = weak_from_this();
  {
    std::lock_guard lock(server_.subscribers_mutex_);
    server_.subscribers_.push_back(subscriber_);
  }
  write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
            chunk(": stream open\n\n"),
        After::Nothing);
  last_event_write_ = Clock::now();
  arm_keep_alive();
  wait_readable();  // to see the client go
}

void LoopbackBridge::Server::Connection::arm_keep_alive() {
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(last_event_write_ + limits_.keep_alive_interval);
  timer_.async_wait([self = shared_from_this(), generation](std::error_code ec) {
    if (ec || generation != self->timer_generation_ || self->state_ != State::Stream) return;
    if (!self->writing_ && Clock::now() - self->last_event_write_ >= self->limits_.keep_alive_interval) {
      self->write(chunk(": keep-alive\n\n"), After::Nothing);
      self->last_event_write_ = Clock::now();
    }
    self->arm_keep_alive();
  });
}

void LoopbackBridge::Server::Connection::flush_events() {
  if (state_ != State::Stream || !subscriber_) return;
  std::deque<std::string> batch;
  {
    std::lock_guard lock(subscriber_->mutex);
    subscriber_->flush_posted = false;
    if (writing_) return;  // the write's end flushes again
    batch.swap(subscriber_->messages);
  }
  if (batch.empty()) return;
  std::string data;
  for (const std::string& message : batch) data += message;
  write(chunk(data), After::Nothing);
}

std::expected<std::uint16_t, std::string> LoopbackBridge::Server::start(
    const BridgeAddress& address) {
  auto fail = [&] {
    return std::unexpected(address.port == 0
                               ? fmt::format("cannot bind to {}", address.host)
                               : fmt::format("cannot bind to {}:{}", address.host, address.port));
  };
  std::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address.host, ec);
  if (ec) return fail();
  const tcp::endpoint endpoint(ip, address.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  // A burst of new connections waits in the queue rather than in SYN retries.
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close(ec);
    return fail();
  }
  const std::uint16_t port = acceptor_.local_endpoint(ec).port();
  const std::string own = ip.is_v6() ? fmt::format("[{}]", address.host) : address.host;
  allowed_hosts_ = {fmt::format("{}:{}", own, port), fmt::format("localhost:{}", port)};
  accept();
  thread_ = std::thread([this] { io_.run(); });
  return port;
}

void LoopbackBridge::Server::accept() {
  acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      PX_WARN(kLoopbackBridgeLog, "loopback bridge cannot accept: {}", ec.message());
      accept_retry_.expires_after(kAcceptRetry);
      accept_retry_.async_wait([this](std::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // The hard bound counts sockets not yet released too: descriptors are
    // what it keeps.
    if (open_.load() < 2 * limits_.max_connections) {
      const bool room = live_ < limits_.max_connections || make_room();
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      connection->start(!room);
    }  // else: past even the room to say no; the socket closes here
    accept();
  });
}

bool LoopbackBridge::Server::make_room() {
  // A connection leaves the list as it closes or goes, so the first one that
  // is still held is the oldest.
  for (const auto& weak : unauthenticated_) {
    if (std::shared_ptr<Connection> oldest = weak.lock()) {
      PX_DEBUG(kLoopbackBridgeLog,
               "loopback bridge closed its oldest connection without the token: {} are open",
               limits_.max_connections);
      oldest->close();  // takes it off the list; the loop ends here
      return true;
    }
  }
  return false;
}

void LoopbackBridge::Server::shut_down_connections() {
  std::error_code ec;
  acceptor_.close(ec);
  accept_retry_.cancel();
  std::vector<std::shared_ptr<Connection>> live;
  for (const auto& weak : connections_) {
    if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (const auto& c : live) c->close();
}

void LoopbackBridge::Server::stop() {
  if (!thread_.joinable()) return;
  // Closing every socket and timer leaves the I/O thread nothing to wait for.
  asio::post(io_, [this] { shut_down_connections(); });
  thread_.join();
  {
    std::lock_guard lock(hub_->mutex);
    hub_->io = nullptr;
  }
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.clear();
}

void LoopbackBridge::Server::emit(std::string message) {
  std::lock_guard lock(subscribers_mutex_);
  for (const auto& s : subscribers_) {
    std::lock_guard slock(s->mutex);
    if (s->messages.size() >= limits_.max_queued_events) s->messages.pop_front();
    s->messages.push_back(message);
    if (!s->flush_posted) {
      s->flush_posted = true;
      asio::post(io_, [s] {
        if (auto c = s->connection.lock()) c->flush_events();
      });
    }
  }
}

bool LoopbackBridge::Server::host_allowed(std::string_view host) const {
  const std::string name = lowered(host);
  for (const std::string& allowed : allowed_hosts_) {
    if (name == allowed) return true;
  }
  return false;
}

bool LoopbackBridge::Server::authorised(const http::RequestHead& head,
                                        bool allow_query_token) const {
  if (const std::string* value = head.find("authorization")) {
    constexpr std::string_view kBearer = "Bearer ";
    if (value->size() > kBearer.size() && value->compare(0, kBearer.size(), kBearer) == 0) {
      return px::constant_time_equal(std::string_view(*value).substr(kBearer.size()),
                                     owner_.token_);
    }
    return false;
  }
  if (allow_query_token) {
    if (auto token = http::query_value(head.query, "token")) {
      return px::constant_time_equal(*token, owner_.token_);
    }
  }
  return false;
}

LoopbackBridge::LoopbackBridge(const app::Dispatcher& dispatcher, BridgeAddress address,
                               BridgeLimits limits)
    : dispatcher_(dispatcher),
      address_(std::move(address)),
      limits_(limits),
      token_(px::random_hex(16)) {}

LoopbackBridge::~LoopbackBridge() {
  stop();
}

std::string LoopbackBridge::base_url() const {
  if (address_.host.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", address_.host, port_);
  }
  return fmt::format("http://{}:{}", address_.host, port_);
}

std::string LoopbackBridge::announcement() const {
  return fmt::format("bridge {} {}", base_url(), token_);
}

std::expected<void, std::string> LoopbackBridge::start() {
  if (server_) return std::unexpected(std::string("the bridge is already started"));
  router_ = std::make_unique<app::CallRouter>(dispatcher_, capability_, plugins_);
  server_ = std::make_unique<Server>(*this);
  auto port = server_->start(address_);
  if (!port) {
    server_.reset();
    return std::unexpected(std::move(port.error()));
  }
  port_ = *port;
  PX_INFO(kLoopbackBridgeLog, "loopback bridge listening on {}", base_url());
  return {};
}

void LoopbackBridge::stop() {
  if (server_) server_->stop();
}

std::size_t LoopbackBridge::open_connections() const {
  return server_ ? server_->open_connections() : 0;
}

void LoopbackBridge::emit(std::string_view event, const Json& payload) {
  if (!server_) return;
  server_->emit(fmt::format("event: {}\ndata: {}\n\n", event, json_text(payload)));
}

bool LoopbackBridge::window_exists(std::string_view label) const {
  return label == kMainWindow;
}

bool LoopbackBridge::show_window(std::string_view label) {
  if (label != kMainWindow) return false;
  std::lock_guard lock(state_mutex_);
  main_visible_ = true;
  return true;
}

bool LoopbackBridge::hide_window(std::string_view label) {
  if (label != kMainWindow) return false;
  std::lock_guard lock(state_mutex_);
  main_visible_ = false;
  return true;
}

bool LoopbackBridge::focus_window(std::string_view label) {
  return label == kMainWindow;
}

bool LoopbackBridge::is_window_visible(std::string_view label) const {
  if (label != kMainWindow) return false;
  std::lock_guard lock(state_mutex_);
  return main_visible_;
}

int LoopbackBridge::run() {
  std::unique_lock lock(state_mutex_);
  exit_cv_.wait(lock, [this] { return exit_code_.has_value(); });
  return *exit_code_;
}

void LoopbackBridge::exit(int code) {
  {
    std::lock_guard lock(state_mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  exit_cv_.notify_all();
}

}  // namespace pexora::shell
