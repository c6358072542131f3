// Whether a TCP endpoint takes connections: one connection attempt, closed at
// once without a byte sent, within a time limit that covers the name's
// resolution too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace pexora::platform {

struct TcpProbeFailure {
  bool timed_out = false;
  // The system's reason (a refused connection, a name that does not resolve).
  std::string message;
};

// Resolves host through the system's resolver (an IP address literal, in
// brackets or not, is taken as it is) and tries each address in turn.
std::expected<void, TcpProbeFailure> tcp_connect_probe(const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds limit);

}  // namespace pexora::platform
