// The TV side of pairing: the one pairing state (the running server's stop
// signal and the session slot) and the four commands that start, stop, read
// and poll it. The state lock is always taken before the session lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pairing/server.h"
#include "pairing/session.h"
#include "platform/network_interfaces.h"

namespace pexora::pairing {

inline constexpr std::string_view kNoFreePortText =
    "无法找到可用端口，请检查端口 38888-38897 是否被占用";
inline constexpr std::string_view kNoAddressText = "无法获取本机 IP 地址，请检查网络连接";
inline constexpr std::string_view kServerStartText = "启动 HTTP 服务器失败: ";
inline constexpr std::string_view kNoSessionText = "无活动的配对会话";
inline constexpr std::string_view kExpiredText = "配对已过期";

// This machine's IPv4 addresses for the TV's screen: every interface
// address but loopback and 169.254 in list order (duplicates kept); else
// the default route's address when it is not loopback; else none.
std::vector<std::string> local_pairing_addresses(
    const std::expected<platform::InterfaceList, std::string>& interfaces,
    const std::function<std::expected<std::optional<std::string>, std::string>()>& default_route);

// A pairing code: uniform over 100000-999999 from the operating system's
// random source, six digits.
std::string draw_pairing_code();

struct PairingOptions {
  std::string bind_host = "0.0.0.0";
  std::uint16_t first_port = kFirstPairingPort;
  std::uint16_t last_port = kLastPairingPort;
  // Whether a port can be listened on now; by default a bind on bind_host.
  std::function<bool(std::uint16_t)> port_free;
  std::function<std::expected<platform::InterfaceList, std::string>()> interfaces =
      platform::list_network_interfaces;
  std::function<std::expected<std::optional<std::string>, std::string>()> default_route =
      platform::default_route_ipv4;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::string()> code = draw_pairing_code;
  std::chrono::milliseconds stop_wait = std::chrono::milliseconds(100);
  ServerLimits limits;
};

class PairingService {
 public:
  explicit PairingService(PairingOptions options = {});
  // Stops every server it started and waits for their threads.
  ~PairingService();
  PairingService(const PairingService&) = delete;
  PairingService& operator=(const PairingService&) = delete;

  // PairingInfo of the new or reused session, or the failure text.
  std::expected<Json, std::string> start();
  // Ends the server; its port is free again when this returns.
  void stop();
  // PairingInfo of a valid session, else null.
  Json status();
  std::expected<Json, std::string> poll();

 private:
  struct Active {
    std::shared_ptr<std::atomic<bool>> stop;
    std::function<void()> interrupt;
    std::shared_ptr<SessionSlot> slot;
  };
  // Tells the server to stop and waits for its thread, which closes the
  // listener and every connection on its way out.
  void end_server(Active& active);

  PairingOptions options_;
  std::mutex state_mutex_;  // the state lock
  std::optional<Active> state_;

  // Server threads: joined when their server is ended, or, for one that
  // ended by itself, at the next start or at the end.
  struct Thread {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex threads_mutex_;
  std::vector<Thread> threads_;
  void reap_finished_threads();
};

// The process-wide service, created on first use and never freed.
PairingService& pairing_service();

}  // namespace pexora::pairing
