/*
 * Queries and switches the autostart entry, running both system calls on the blocking pool. A
 * failed query is hidden behind the configuration flag, while a failed switch is returned to the
 * caller.
 */
#include "commands/system/auto_launch.h"

#include "px/utils/log.h"
#include "state/app_state.h"
#include "system/autostart.h"
#include "system/blocking_task.h"

namespace pexora::commands {
namespace {

// These records share the TUN commands' target.
constexpr std::string_view kAutoLaunchLog = "pexora_lib::commands::system::tun";

}  // namespace

bool get_auto_launch(AppState& state) {
  auto found = system::on_blocking_pool<bool>([] { return system::query_autostart_blocking(); });
  // This tests whether the query succeeded, not its answer: an entry found to be absent returns
  // false here without consulting the flag.
  if (found) return *found;
  return state.auto_launch();
}

std::expected<void, px::AppError> set_auto_launch(bool enabled) {
  PX_INFO(kAutoLaunchLog, "Setting auto launch: {}", enabled);
  auto set = system::on_blocking_pool<void>(
      [enabled] { return system::set_autostart_blocking(enabled, /*minimized=*/true); });
  if (!set) return std::unexpected(px::runtime_error_from(set.error()));
  PX_INFO(kAutoLaunchLog, "Auto launch set to: {}", enabled);
  return {};
}

}  // namespace pexora::commands
