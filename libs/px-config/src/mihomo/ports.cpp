/*
 * Searches upwards for a port that can be listened on, and extracts the port from a controller
 * address. The search takes its probe as a parameter; the shorter overload passes
 * is_port_available, which asks the operating system.
 */
#include "px/config/mihomo/ports.h"

#include <algorithm>

#include "os/loopback_port.h"
#include "px/utils/text.h"

namespace px::config::mihomo {

bool is_port_available(std::uint16_t port) {
  return os::can_listen_on_loopback(port);
}

bool port_in_list(std::uint16_t port, std::span<const std::uint16_t> ports) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::optional<std::uint16_t> find_available_port(std::uint16_t start,
                                                 std::span<const std::uint16_t> excluded) {
  return find_available_port(start, excluded, is_port_available);
}

// The start port is itself a candidate, and excluded ports are skipped without probing: starting
// at 9090 with 9090 excluded, 9091 is probed first.
std::optional<std::uint16_t> find_available_port(std::uint16_t start,
                                                 std::span<const std::uint16_t> excluded,
                                                 const PortProbe& probe) {
  // An int walk so that 65535 ends the loop instead of wrapping to 0.
  for (int p = start; p <= 65535; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (port_in_list(port, excluded)) continue;
    if (probe(port)) return port;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> controller_address_port(std::string_view address) {
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    address.remove_prefix(colon + 1);
  }
  return px::parse_port_number(address);
}

}  // namespace px::config::mihomo
