// The proxy state, the LAN switch and the machine's LAN addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command.h"
#include "platform/network_interfaces.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// The snapshot of system/proxy_status.h.
app::Json get_proxy_status();

// Switches the running core's LAN access, then stores the choice in the
// settings (a store failure is only logged). Without a core nothing is
// stored and the failure is E3003.
std::expected<void, px::AppError> toggle_allow_lan(bool enable);

using AdapterQuery = std::expected<platform::InterfaceList, std::string>;
using DefaultRouteQuery = std::function<std::expected<std::optional<std::string>, std::string>()>;

// The adapters' IPv4 addresses in their order, loopback (127/8) and
// link-local (169.254/16) left out; when none remains, the default route's
// address unless it is a loopback one. default_route is asked only then.
std::vector<std::string> local_ip_addresses(const AdapterQuery& adapters,
                                            const DefaultRouteQuery& default_route);

// local_ip_addresses of this machine; possibly empty, never a failure.
std::vector<std::string> get_local_ip();

}  // namespace pexora::commands
