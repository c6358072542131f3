// Whether the proxy core's local ports are free, and the next free one when
// a port is taken. Every answer is a snapshot: another program may take a
// port between the test and the moment the core binds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace px::config::mihomo {

// Tells whether a port can be taken now; tests replace the real probe.
using PortProbe = std::function<bool(std::uint16_t)>;

// True when a TCP socket can bind 127.0.0.1:port and listen. Port 0 lets the
// system choose, so it is always available.
bool is_port_available(std::uint16_t port);

bool port_in_list(std::uint16_t port, std::span<const std::uint16_t> ports);

// The first port from start up to 65535 (both included, no wrap-around) that
// is not excluded and that the probe finds free. Excluded ports are skipped
// without a probe.
std::optional<std::uint16_t> find_available_port(std::uint16_t start,
                                                 std::span<const std::uint16_t> excluded);
std::optional<std::uint16_t> find_available_port(std::uint16_t start,
                                                 std::span<const std::uint16_t> excluded,
                                                 const PortProbe& probe);

// The port of an "external-controller" address ("127.0.0.1:9090", ":9090",
// "[::1]:9090"): the text after its last ":" (all of it without one), read by
// px::parse_port_number (digits with one optional leading "+", at most 65535).
std::optional<std::uint16_t> controller_address_port(std::string_view address);

}  // namespace px::config::mihomo
