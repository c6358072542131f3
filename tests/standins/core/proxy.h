// The stand-in core's inbound: one loopback port that speaks SOCKS5 (no
// authentication, CONNECT) and HTTP (CONNECT and plain absolute-URI requests).
// Only loopback destinations are served: anything else is refused before any
// connection is attempted, so the test world never sends traffic off the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace standin {

// Connections relayed by the inbound, as the controller lists them.
class ConnectionTable {
 public:
  struct Entry {
    nlohmann::json metadata;
    std::string start;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    int client_fd = -1;
    int upstream_fd = -1;
  };

  std::string add(nlohmann::json metadata, int client_fd, int upstream_fd);
  void count(const std::string& id, std::uint64_t upload, std::uint64_t download);
  // Forgets the entry; its owner closes the sockets afterwards.
  void remove(const std::string& id);
  // Shuts the sockets down, which ends the relay.
  void close(const std::string& id);
  void close_all();

  nlohmann::json snapshot() const;
  std::uint64_t upload_total() const { return upload_total_.load(); }
  std::uint64_t download_total() const { return download_total_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

// True for 127.0.0.0/8, ::1, ::ffff:127.x and the name "localhost".
bool is_loopback_destination(const std::string& host);

class MixedInbound {
 public:
  explicit MixedInbound(ConnectionTable& table);
  ~MixedInbound();
  MixedInbound(const MixedInbound&) = delete;
  MixedInbound& operator=(const MixedInbound&) = delete;

  // Listens on 127.0.0.1:port; the error reads like the real core's.
  std::expected<void, std::string> start(int port);
  void stop();
  int port() const { return port_; }

 private:
  void accept_loop();

  ConnectionTable& table_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace standin
