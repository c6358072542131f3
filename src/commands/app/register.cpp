// The application shell's bodies in the command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/app/app_commands.h"

namespace pexora::commands {

// Takes one registrar for Area::App and binds five commands through it. Each string is the
// command's name and stands apart from the function's, so renaming a function leaves the command
// name unchanged.
void register_app_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::App);
  area.bind<&get_version>("get_version");
  area.bind<&get_auth_right_ui_variant>("get_auth_right_ui_variant");
  area.bind<&get_event_names>("get_event_names");
  area.bind<&get_traffic_stats>("get_traffic_stats");
  area.bind<&get_connection_status>("get_connection_status");
}

}  // namespace pexora::commands
