// A loopback port that is free now, for a peer the test starts itself (a
// child process or a server of its own) or for one nothing listens on.
//
// Taken below the system's ephemeral range, as tests/e2e/ports.py does: a
// port the kernel handed out for port 0 is one it hands out again to the
// next outgoing connection, and on a busy machine (the suite runs sixteen
// tests at once, each making loopback connections) such a connection can
// take it before the peer binds it, or answer in its place.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace pexora::test_support {

namespace ports_detail {

inline bool binds(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

inline int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 1024 ? low : 32768;
}

}  // namespace ports_detail

// Free for TCP (and for UDP too when asked) at this moment, and never given
// out before in this process (a test asks for several before any is bound);
// 0 when none was found.
inline std::uint16_t free_loopback_port(bool also_udp = false) {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 random{std::random_device{}()};
  const int low = ports_detail::ephemeral_low();
  const int first = std::max(1024, low - 12000);
  std::uniform_int_distribution<int> pick(first, low - 1);
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (given.contains(port) || !ports_detail::binds(SOCK_STREAM, port)) continue;
    if (also_udp && !ports_detail::binds(SOCK_DGRAM, port)) continue;
    given.insert(port);
    return port;
  }
  return 0;
}

}  // namespace pexora::test_support
