/*
 * Sorts a page's call by its name: "plugin:" names must pass the capability and are then offered
 * to the plugin host and the shell's commands in turn, while other names reach the dispatcher only
 * from the front end. The first taker ends the search; otherwise a Refusal says why nobody took
 * it.
 */
#include "app/call_router.h"

#include <utility>

#include "app/app_context.h"
#include "app/dispatcher.h"
#include "app/plugin.h"

namespace pexora::app {

CallRouter::CallRouter(const Dispatcher& dispatcher, const FrontendCapability& capability,
                       const PluginHost* plugins, ShellCommands* shell_commands)
    : dispatcher_(dispatcher),
      capability_(capability),
      plugins_(plugins),
      shell_commands_(shell_commands) {}

std::optional<Refusal> CallRouter::route(Call call, bool from_front_end) const {
  // The name outlives the call's move into a task.
  std::string name = call.name;
  if (name.starts_with("plugin:")) {
    if (auto refused = capability_.check(name, call.window, from_front_end)) {
      return Refusal{Refusal::Reason::NotGranted, std::move(*refused)};
    }
    // Passed without a move, because a call declined here is offered again to the shell's commands
    // below.
    if (plugins_ != nullptr && plugins_->invoke(call)) return std::nullopt;
    if (auto parts = split_plugin_command(name); parts && shell_commands_ != nullptr) {
      if (shell_commands_->invoke(parts->first, parts->second, call)) return std::nullopt;
    }
  } else if (!from_front_end) {
    return Refusal{Refusal::Reason::NotFrontEnd, FrontendCapability::refusal_text(name)};
  } else if (dispatcher_.invoke(std::move(call))) {
    return std::nullopt;
  }
  return Refusal{Refusal::Reason::NotFound, unknown_command_text(name)};
}

}  // namespace pexora::app
