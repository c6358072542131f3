// The kernel's IPv4 routing table as /proc/net/route shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexora::platform {

// The interface of the default route (destination and mask 0, up) with the
// lowest metric, the first listed among equals; none without one.
std::optional<std::string> default_route_interface(std::string_view table);

}  // namespace pexora::platform
