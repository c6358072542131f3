// The system-integration bodies in the command table: the core's routing
// mode and the system proxy.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/system/proxy_mode.h"
#include "commands/system/system_proxy.h"

namespace pexora::commands {

void register_system_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::System);
  area.bind<&get_proxy_mode>("get_proxy_mode");
  area.bind<&set_proxy_mode>("set_proxy_mode");
  area.bind<&set_proxy_mode_android>("set_proxy_mode_android");

  area.bind<&enable_system_proxy>("enable_system_proxy");
  area.bind<&disable_system_proxy>("disable_system_proxy");
}

}  // namespace pexora::commands
