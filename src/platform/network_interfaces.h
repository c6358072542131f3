// The machine's network adapters as the network monitor sees them: each
// adapter's name and its unicast addresses, in the order the system lists
// them. Filters and comparisons stay in portable code above this.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pexora::platform {

enum class AddressFamily { IPv4, IPv6 };

struct InterfaceAddress {
  AddressFamily family = AddressFamily::IPv4;
  std::string text;  // dotted decimal for IPv4, the standard form for IPv6
  bool operator==(const InterfaceAddress&) const = default;
};

struct NetworkInterface {
  std::string name;
  std::vector<InterfaceAddress> addresses;  // in the system's order
  bool operator==(const NetworkInterface&) const = default;
};

using InterfaceList = std::vector<NetworkInterface>;

// Every adapter in the system's order, or the failure text. On Linux an
// adapter that is not up with a link lists no addresses.
std::expected<InterfaceList, std::string> list_network_interfaces();

// The local IPv4 address of the interface that carries the default route
// (IPv4 routing table); none when there is no default route or it has no
// IPv4 address. The failure is the system's text.
std::expected<std::optional<std::string>, std::string> default_route_ipv4();

}  // namespace pexora::platform
