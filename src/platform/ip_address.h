// IP address literals read the way the system's socket layer reads them:
// IPv4 as dotted decimal without leading zeros, IPv6 in its standard forms,
// and no brackets, ports or zones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/network_interfaces.h"

namespace pexora::platform {

struct IpAddress {
  AddressFamily family = AddressFamily::IPv4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 fills the first 4
};

// The address, or none when text is not one of those forms.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace pexora::platform
