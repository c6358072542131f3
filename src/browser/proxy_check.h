// The reachability probe of the local proxy endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "browser/browser_records.h"

namespace pexora::browser {

inline constexpr std::chrono::seconds kProxyProbeLimit{5};

// One TCP connection to host:port, closed at once; never fails: every
// network failure becomes the result's error.
ProxyCheckResult check_proxy_reachable(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit = kProxyProbeLimit);

}  // namespace pexora::browser
