// A panel on loopback inside the test process: canned answers by
// "METHOD /path", an optional delay (or a hold until the test releases it),
// and a record of every request.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "px/api/transport.h"
#include "support/peer_server.h"

namespace px::api::test {

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct SeenRequest {
  std::string method;
  std::string path;  // with the query
  std::map<std::string, std::string> headers;
  std::string body;
};

class TestPanel {
 public:
  TestPanel() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.method + " " + req.path;
      std::optional<CannedAnswer> answer;
      {
        std::lock_guard lock(mutex_);
        SeenRequest seen{req.method, req.target, {}, req.body};
        for (const auto& [name, value] : req.headers) seen.headers[name] = value;
        requests_.push_back(std::move(seen));
        if (auto it = answers_.find(key); it != answers_.end()) answer = it->second;
      }
      if (!answer) {
        res.status = 404;
        res.set_content(R"({"message":"Not Found"})", "application/json");
        return;
      }
      if (answer->delay.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + answer->delay;
        while (std::chrono::steady_clock::now() < until && !stopping_ && !released_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      res.status = answer->status;
      res.set_content(answer->body, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    pexora::test_support::use_peer_timeouts(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestPanel() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  void answer(const std::string& method_path, int status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    answers_[method_path] = CannedAnswer{status, std::move(body), delay};
  }
  // Lets every delayed answer go at once, also later ones; with a delay
  // longer than any test, the test decides when the answer comes.
  void release() { released_ = true; }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A direct client on api path "/api/v1"; the default limit only ends a hang.
  ApiClient client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    px::http::ClientOptions options;
    options.request_timeout = timeout;
    return direct_api_client(base() + "/", "/api/v1",
                             std::make_shared<const px::http::Client>(std::move(options)), timeout);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::map<std::string, CannedAnswer> answers_;
  std::vector<SeenRequest> requests_;
};

}  // namespace px::api::test
