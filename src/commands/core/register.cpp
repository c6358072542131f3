// The proxy-core bodies in the command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/core/core_commands.h"

namespace pexora::commands {

// Each body is passed as a template argument, so its signature is fixed at compile time, while the
// quoted name is a plain string. Renaming a function therefore leaves its registered name
// unchanged, and the two must be kept in step by hand.
void register_core_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Core);
  area.bind<&start_core>("start_core");
  area.bind<&stop_core>("stop_core");
  area.bind<&restart_core>("restart_core");
  area.bind<&get_core_status>("get_core_status");
  area.bind<&check_core_alive>("check_core_alive");
  area.bind<&get_core_version>("get_core_version");
  area.bind<&wait_api_ready>("wait_api_ready");
  area.bind<&validate_config>("validate_config");
  area.bind<&reload_config>("reload_config");
  area.bind<&force_reload_config>("force_reload_config");
  area.bind<&get_fastest_node>("get_fastest_node");
}

}  // namespace pexora::commands
