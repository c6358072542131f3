// The proxy-state snapshot: TUN, the running core's ports and LAN access,
// and the system proxy.
#pragma once

#include <cstdint>

#include "app/command.h"

namespace pexora::system {

struct ProxyStatus {
  bool system_proxy_enabled = false;
  bool tun_enabled = false;
  std::uint16_t mixed_port = 7890;
  std::uint16_t http_port = 7890;
  std::uint16_t socks_port = 7890;
  bool allow_lan = false;
  bool operator==(const ProxyStatus&) const = default;
};

// {"systemProxyEnabled","tunEnabled","mixedPort","httpPort","socksPort",
// "allowLan"}, in this order.
app::Json to_json(const ProxyStatus& status);

// The TUN record, the core's running configuration (7890 and false without
// one; the files are not read) and whether the system proxy is on (false
// when it cannot be read). Never fails.
ProxyStatus status_snapshot();

}  // namespace pexora::system
