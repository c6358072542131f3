// Switching the program's system proxy on and off, for the commands, the
// network monitor, the start and the exit.
#include <fmt/format.h>

#include "px/utils/log.h"
#include "state/app_data.h"
#include "system/proxy.h"

namespace pexora::system {
namespace {

constexpr std::string_view kSystemProxyLog = "pexora_lib::commands::system::proxy";
constexpr std::string_view kProxyHost = "127.0.0.1";

}  // namespace

std::expected<void, px::AppError> enable_program_proxy() {
  PX_INFO(kSystemProxyLog, "Enabling system proxy...");
  const std::uint16_t port = read_mixed_port();
  const std::string address = fmt::format("{}:{}", kProxyHost, port);
  // Recorded before the write: a kill between the two then leaves a record
  // the next start can act on, never a proxy nobody knows was ours.
  const std::optional<std::string> before = proxy_set_by_program();
  note_program_proxy(address);
  if (auto written = set_system_proxy(guarded_proxy_request(address)); !written) {
    // A write that failed part-way (Windows writes the LAN connection
    // first) may have pointed the setting here all the same.
    auto now = read_system_proxy();
    if (now && !(now->enabled && now->server == address)) note_program_proxy(before);
    return std::unexpected(px::runtime_error_from(written.error()));
  }
  start_proxy_guard(port);
  PX_INFO(kSystemProxyLog, "System proxy enabled: {}", address);
  return {};
}

std::expected<void, px::AppError> disable_program_proxy() {
  PX_INFO(kSystemProxyLog, "Disabling system proxy...");
  stop_proxy_guard();
  if (auto cleared = clear_system_proxy(); !cleared) {
    return std::unexpected(px::runtime_error_from(cleared.error()));
  }
  note_program_proxy(std::nullopt);
  PX_INFO(kSystemProxyLog, "System proxy disabled");
  return {};
}

std::expected<void, std::string> apply_system_proxy() {
  // The network monitor's hook takes the failure as the record's text.
  auto applied = enable_program_proxy();
  if (!applied) return std::unexpected(px::serialize_app_error(applied.error()));
  return {};
}

namespace {

// Clears the setting while it still names ours, and forgets ours once the
// setting no longer does. A setting that cannot be read, or a clear that
// fails, keeps ours for the next try (the exit, or the next start).
void clear_while_ours(const std::string& ours, bool left_by_earlier_run) {
  auto state = read_system_proxy();
  if (!state) {
    PX_WARN(kSystemProxyLog, "Leaving the system proxy as it is: {}", state.error().reason());
    return;
  }
  if (!state->enabled || state->server != ours) {
    PX_INFO(kSystemProxyLog, "System proxy no longer points at {}; left as it is (it reads {} {})",
            ours, state->enabled ? "on" : "off", state->server.value_or("without a server"));
    note_program_proxy(std::nullopt);
    return;
  }
  if (left_by_earlier_run) {
    PX_INFO(kSystemProxyLog,
            "System proxy still points at {}, set by an earlier run that did not clear it; "
            "clearing it",
            ours);
  }
  if (auto cleared = clear_system_proxy(); !cleared) {
    PX_WARN(kSystemProxyLog, "{}", cleared.error().reason());
    return;
  }
  note_program_proxy(std::nullopt);
}

}  // namespace

void clear_proxy_left_by_earlier_run() {
  auto recorded = state::recorded_system_proxy();
  if (!recorded) {
    PX_WARN(kSystemProxyLog, "Cannot read the record of the system proxy: {}",
            recorded.error().reason());
    return;
  }
  if (!*recorded) return;
  // Until it is resolved it counts as this run's: the exit tries again.
  note_program_proxy(**recorded);
  clear_while_ours(**recorded, true);
}

void clear_program_proxy_at_exit() {
  // The guard goes first, or it would write the proxy back.
  if (guarded_proxy_address()) stop_proxy_guard();
  const std::optional<std::string> ours = proxy_set_by_program();
  if (!ours) return;
  clear_while_ours(*ours, false);
}

}  // namespace pexora::system
