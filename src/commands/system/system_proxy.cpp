// Switching the system proxy on and off, for the commands, the network
// monitor and the exit.
#include "commands/system/system_proxy.h"

#include <fmt/format.h>

#include "px/utils/log.h"
#include "system/proxy.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kSystemProxyLog = "pexora_lib::commands::system::proxy";
constexpr std::string_view kGuardHost = "127.0.0.1";

}  // namespace

std::expected<void, px::AppError> enable_system_proxy() {
  PX_INFO(kSystemProxyLog, "Enabling system proxy...");
  const std::uint16_t port = system::read_mixed_port();
  const std::string address = fmt::format("{}:{}", kGuardHost, port);
  if (auto written = system::set_system_proxy(system::guarded_proxy_request(address)); !written) {
    return std::unexpected(px::runtime_error_from(written.error()));
  }
  system::note_program_proxy(address);
  system::start_proxy_guard(port);
  PX_INFO(kSystemProxyLog, "System proxy enabled: {}", address);
  return {};
}

std::expected<void, px::AppError> disable_system_proxy() {
  PX_INFO(kSystemProxyLog, "Disabling system proxy...");
  system::stop_proxy_guard();
  if (auto cleared = system::clear_system_proxy(); !cleared) {
    return std::unexpected(px::runtime_error_from(cleared.error()));
  }
  system::note_program_proxy(std::nullopt);
  PX_INFO(kSystemProxyLog, "System proxy disabled");
  return {};
}

}  // namespace pexora::commands

namespace pexora::system {
namespace {

constexpr std::string_view kSystemProxyLog = "pexora_lib::commands::system::proxy";

}  // namespace

std::expected<void, std::string> apply_system_proxy() {
  // The network monitor's hook takes the failure as the record's text.
  auto applied = commands::enable_system_proxy();
  if (!applied) return std::unexpected(px::serialize_app_error(applied.error()));
  return {};
}

void clear_program_proxy_at_exit() {
  // The guard goes first, or it would write the proxy back.
  if (guarded_proxy_address()) stop_proxy_guard();
  const std::optional<std::string> ours = proxy_set_by_program();
  if (!ours) return;
  auto state = read_system_proxy();
  if (!state) {
    PX_WARN(kSystemProxyLog, "Leaving the system proxy as it is: {}", state.error().reason());
    return;
  }
  if (!state->enabled || state->server != ours) {
    PX_INFO(kSystemProxyLog, "System proxy no longer points at {}; left as it is (it reads {} {})",
            *ours, state->enabled ? "on" : "off", state->server.value_or("without a server"));
    note_program_proxy(std::nullopt);
    return;
  }
  if (auto cleared = clear_system_proxy(); !cleared) {
    PX_WARN(kSystemProxyLog, "{}", cleared.error().reason());
    return;
  }
  note_program_proxy(std::nullopt);
}

}  // namespace pexora::system
