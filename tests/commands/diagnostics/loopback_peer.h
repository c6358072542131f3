// A small HTTP server on loopback for the diagnostics tests: the echo
// services and the connectivity check, each route a handler of the test's.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/peer_server.h"

namespace pexora::test_support {

class LoopbackPeer {
 public:
  LoopbackPeer() {
    use_peer_timeouts(server_);
    // Pooling clients would hold the server's stop for its keep-alive wait.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server thread runs would be missed, and its join hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackPeer() {
    server_.stop();
    thread_.join();
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Answers GET path with status and body, counting the requests.
  void answer(const std::string& path, int status, std::string body) {
    server_.Get(path, [this, status, body](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
};

}  // namespace pexora::test_support
