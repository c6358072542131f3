// A stand-in for the core's REST controller inside the test process: answers
// by "METHOD /path" with the handler a test installs, and records what it got.
// Proxy and group names in the path are read as the core's router reads them
// (see core_route_path), so a handler names them as the core would see them.
// AimedController is the same with the process's core manager aimed at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "support/go_url.h"
#include "support/peer_server.h"
#include "support/ports.h"

namespace pexora::test_support {

// The path of a request target as the core's handlers see it, or none where
// the core answers 400. The server decodes the path once; the router matches
// the raw path instead when the decoded one would not re-encode to it; the
// handlers of /proxies/{name} and /group/{name} decode the name once more
// (keeping it as it is when that fails). Other routes keep the plain reading,
// each segment decoded once.
inline std::optional<std::string> core_route_path(std::string_view target) {
  const std::string_view raw = target.substr(0, target.find('?'));
  const auto path = go_unescape(raw);
  if (!path) return std::nullopt;
  const bool routes_raw = go_escape_path(*path) != raw;
  const std::string route = routes_raw ? std::string(raw) : *path;
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const auto end = route.find('/', start);
    segments.push_back(route.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const bool named = segments.size() >= 3 && segments[0].empty() &&
                     (segments[1] == "proxies" || segments[1] == "group");
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (named && i == 2) {
      if (auto name = go_unescape(segments[i])) segments[i] = *name;
    } else if (routes_raw) {
      if (auto plain = go_unescape(segments[i])) segments[i] = *plain;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
  return out;
}

class FakeController {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path with its query
    std::string authorization;
    bool has_authorization = false;
    std::string content_type;
    std::string body;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // threads: how many requests it serves at once (0: the library's default).
  explicit FakeController(int threads = 0) {
    if (threads > 0) {
      server_.new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(threads));
      };
    }
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen;
      seen.method = req.method;
      seen.target = req.target;
      seen.has_authorization = req.has_header("Authorization");
      seen.authorization = req.get_header_value("Authorization");
      seen.content_type = req.get_header_value("Content-Type");
      seen.body = req.body;
      Handler handler;
      const auto route = core_route_path(req.target);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        auto it = route ? handlers_.find(req.method + " " + *route) : handlers_.end();
        if (it != handlers_.end()) handler = it->second;
      }
      if (!route) {
        res.status = 400;
        return;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
      }
    };
    server_.Get(".*", dispatch);
    server_.Put(".*", dispatch);
    server_.Patch(".*", dispatch);
    server_.Delete(".*", dispatch);
    pexora::test_support::use_peer_timeouts(server_);
    server_.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listener_ = sock;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The core's listener takes a backlog of somaxconn; the library's 5
    // would turn a burst of connections into SYN retransmits of a second
    // and more.
    if (listener_ >= 0) ::listen(listener_, SOMAXCONN);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeController() {
    server_.stop();
    thread_.join();
  }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  void on(const std::string& method_and_path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method_and_path] = std::move(handler);
  }
  // Replies with the status and, when given, a JSON body.
  void reply(const std::string& method_and_path, int status, std::string body = {}) {
    on(method_and_path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }
  void answer_version(std::string version = "v-test") {
    reply("GET /version", 200, R"({"version":")" + version + R"("})");
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& method, const std::string& target) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Seen& s : seen_) n += s.method == method && s.target == target ? 1 : 0;
    return n;
  }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  socket_t listener_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Seen> seen_;
};

// A loopback port nothing listens on (free_loopback_port: nor is likely to
// soon), also the port of a peer the test starts itself.
inline std::string closed_base_url() {
  return "http://127.0.0.1:" + std::to_string(free_loopback_port());
}

// A FakeController that the process's core manager is aimed at while it
// lives. When it goes the manager is aimed at a closed port, which also drops
// the pooled connections, so the fake stops without waiting out their
// keep-alive.
class AimedController : public FakeController {
 public:
  explicit AimedController(int threads = 0) : FakeController(threads) {
    core::core_manager()->set_api_endpoint(base_url(), std::nullopt);
  }
  ~AimedController() { core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt); }
  AimedController(const AimedController&) = delete;
  AimedController& operator=(const AimedController&) = delete;
};

}  // namespace pexora::test_support
