// Whether traffic can flow through the local proxy core now: repeated probes
// through the mixed port, then the controller's liveness, the TUN adapters
// and one direct probe decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/network_interfaces.h"
#include "px/utils/app_error.h"

namespace pexora::commands::diagnostics {

inline constexpr std::uint64_t kDefaultReadyTimeoutMs = 15'000;

// What the probe asks of the rest of the program; tests replace parts.
struct ReadinessEnvironment {
  std::function<std::uint16_t()> mixed_port;
  std::function<bool()> core_healthy;
  std::function<std::expected<platform::InterfaceList, std::string>()> adapters;
  std::chrono::milliseconds pause{500};
};
ReadinessEnvironment default_readiness_environment();

// The first adapter named tun* or utun* that has an address.
std::optional<platform::NetworkInterface> active_tun_adapter(
    const platform::InterfaceList& adapters);

std::expected<bool, px::AppError> verify_proxy_ready_with(std::optional<std::uint64_t> timeout_ms,
                                                          const ReadinessEnvironment& env);
std::expected<bool, px::AppError> verify_proxy_ready(std::optional<std::uint64_t> timeout_ms);

}  // namespace pexora::commands::diagnostics
