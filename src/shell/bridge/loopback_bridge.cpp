#include "shell/bridge/loopback_bridge.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "px/utils/log.h"
#include "px/utils/random.h"

namespace pexora::shell {
namespace {

constexpr std::string_view log_target = "webview_shell::bridge";

constexpr std::size_t kMaxBodyBytes = 8 << 20;
constexpr std::size_t kMaxQueuedEvents = 4096;  // per stream; the oldest go first
constexpr auto kEventWait = std::chrono::milliseconds(500);
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr std::string_view kJsonType = "application/json";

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

void send_json(httplib::Response& res, int status, const app::Json& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(value.dump(-1, ' ', false, app::Json::error_handler_t::replace),
                  std::string(kJsonType));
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

struct LoopbackBridge::Subscriber {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> messages;
  bool closed = false;
};

LoopbackBridge::LoopbackBridge(const app::Dispatcher& dispatcher, BridgeAddress address)
    : dispatcher_(dispatcher),
      address_(std::move(address)),
      token_(px::random_hex(16)),
      server_(std::make_unique<httplib::Server>()) {}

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

bool LoopbackBridge::origin_allowed(const httplib::Request& req) const {
  // Requests from outside a browser carry no Origin; a page's requests must
  // come from the bridge's own origin.
  if (!req.has_header("Origin")) return true;
  return req.get_header_value("Origin") == base_url();
}

bool LoopbackBridge::authorised(const httplib::Request& req, bool allow_query_token) const {
  if (req.has_header("Authorization")) {
    std::string value = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (value.size() > kBearer.size() && value.compare(0, kBearer.size(), kBearer) == 0) {
      return px::constant_time_equal(std::string_view(value).substr(kBearer.size()), token_);
    }
    return false;
  }
  if (allow_query_token && req.has_param("token")) {
    return px::constant_time_equal(req.get_param_value("token"), token_);
  }
  return false;
}

void LoopbackBridge::install_routes() {
  server_->set_payload_max_length(kMaxBodyBytes);
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };

  server_->Post(R"(/invoke/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!origin_allowed(req)) return send_json(res, 403, app::Json("forbidden origin"));
    if (!authorised(req, false)) return send_json(res, 401, app::Json("unauthorized"));
    app::Call call;
    call.name = req.matches[1].str();
    if (req.get_header_value("Content-Type") == "application/octet-stream") {
      call.payload = app::RawBytes{std::vector<std::uint8_t>(req.body.begin(), req.body.end())};
    } else if (req.body.empty()) {
      call.payload = app::Json::object();
    } else {
      app::Json body = app::Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) {
        return send_json(res, 400, app::Json("the request body is not valid JSON"));
      }
      call.payload = std::move(body);
    }
    // The answer arrives on a worker thread; this handler waits for it.
    auto answer = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto future = answer->get_future();
    call.resolver = app::Resolver(
        [answer](std::string text) {
          answer->set_value({200, std::move(text)});
        },
        [answer](app::Json value) {
          answer->set_value({400, value.dump(-1, ' ', false, app::Json::error_handler_t::replace)});
        });
    std::string name = call.name;
    if (!dispatcher_.invoke(std::move(call))) {
      return send_json(res, 404, app::Json(app::unknown_command_text(name)));
    }
    auto [status, text] = future.get();
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(text), std::string(kJsonType));
  });

  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!origin_allowed(req)) return send_json(res, 403, app::Json("forbidden origin"));
    if (!authorised(req, true)) return send_json(res, 401, app::Json("unauthorized"));
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->messages.emplace_back(": stream open\n\n");
    {
      std::lock_guard lock(subscribers_mutex_);
      subscribers_.push_back(subscriber);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber, last = std::chrono::steady_clock::now()](std::size_t,
                                                              httplib::DataSink& sink) mutable {
          std::unique_lock lock(subscriber->mutex);
          subscriber->ready.wait_for(lock, kEventWait, [&] {
            return subscriber->closed || !subscriber->messages.empty();
          });
          if (subscriber->closed) return false;
          std::deque<std::string> batch;
          batch.swap(subscriber->messages);
          lock.unlock();
          auto now = std::chrono::steady_clock::now();
          if (batch.empty() && now - last >= kKeepAlive) batch.emplace_back(": keep-alive\n\n");
          for (const auto& message : batch) {
            if (!sink.write(message.data(), message.size())) return false;
            last = now;
          }
          return sink.is_writable();
        },
        [this, subscriber](bool) {
          std::lock_guard lock(subscribers_mutex_);
          subscribers_.remove(subscriber);
        });
  });
}

std::expected<void, std::string> LoopbackBridge::start() {
  install_routes();
  if (address_.port == 0) {
    int port = server_->bind_to_any_port(address_.host);
    if (port <= 0) return std::unexpected(fmt::format("cannot bind to {}", address_.host));
    port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!server_->bind_to_port(address_.host, address_.port)) {
      return std::unexpected(fmt::format("cannot bind to {}:{}", address_.host, address_.port));
    }
    port_ = address_.port;
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PX_INFO("loopback bridge listening on {}", base_url());
  return {};
}

void LoopbackBridge::stop() {
  {
    std::lock_guard lock(subscribers_mutex_);
    for (auto& s : subscribers_) {
      std::lock_guard slock(s->mutex);
      s->closed = true;
      s->ready.notify_all();
    }
  }
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

void LoopbackBridge::emit(std::string_view event, const Json& payload) {
  std::string message = fmt::format("event: {}\ndata: {}\n\n", event,
                                    payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::lock_guard lock(subscribers_mutex_);
  for (auto& s : subscribers_) {
    std::lock_guard slock(s->mutex);
    if (s->messages.size() >= kMaxQueuedEvents) s->messages.pop_front();
    s->messages.push_back(message);
    s->ready.notify_one();
  }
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
