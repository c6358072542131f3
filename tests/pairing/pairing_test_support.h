// What the pairing tests share: a clock they move by hand and free loopback
// ports.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pairing/session.h"
#include "platform/network_interfaces.h"

namespace pexora::pairing::test {

class ManualClock {
 public:
  // Time stands still between calls to advance(): each reading is the base taken at construction
  // plus the milliseconds added so far.
  Clock::time_point now() const { return base_ + std::chrono::milliseconds(offset_ms_->load()); }
  void advance(std::chrono::milliseconds by) { offset_ms_->fetch_add(by.count()); }
  // The returned function copies the base and shares the offset, so a later advance() moves it
  // too, and it may outlive the clock it came from.
  std::function<Clock::time_point()> fn() const {
    return [base = base_, offset = offset_ms_] {
      return base + std::chrono::milliseconds(offset->load());
    };
  }

 private:
  Clock::time_point base_ = Clock::now();
  // Atomic, because a test can advance the time while a server thread reads it. Copies of a
  // ManualClock share this counter, so moving one moves them all.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// Adapters with the given addresses (a ':' makes one IPv6).
inline platform::InterfaceList adapters(
    std::vector<std::pair<std::string, std::vector<std::string>>> list) {
  platform::InterfaceList out;
  for (auto& [name, addresses] : list) {
    platform::NetworkInterface adapter{name, {}};
    for (auto& a : addresses) {
      adapter.addresses.push_back({a.find(':') != std::string::npos ? platform::AddressFamily::IPv6
                                                                    : platform::AddressFamily::IPv4,
                                   a});
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

inline bool loopback_port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  return !ec;
}

// The first of `count` consecutive ports that are free on loopback now.
inline std::uint16_t free_port_run(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t first = acceptor.local_endpoint().port();
    // Closed first, or this acceptor itself would make the first port look taken.
    acceptor.close();
    // Keeps the run within 16 bits: with a count of 1, port 65535 is skipped, so even first +
    // count is a valid port.
    if (first > 65535 - count) continue;
    bool all = true;
    for (int i = 0; i < count && all; ++i)
      all = loopback_port_free(static_cast<std::uint16_t>(first + i));
    if (all) return first;
  }
  // Zero means that no try found a run; callers check for it before using the port.
  return 0;
}

}  // namespace pexora::pairing::test
