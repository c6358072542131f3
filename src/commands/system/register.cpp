// The system-integration bodies in the command table: the core's routing
// mode, the system proxy, the helper service, TUN mode, LAN access and start
// with the session.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/system/auto_launch.h"
#include "commands/system/proxy_mode.h"
#include "commands/system/proxy_status.h"
#include "commands/system/service_commands.h"
#include "commands/system/system_proxy.h"
#include "commands/system/tun_commands.h"

namespace pexora::commands {

// Each bind takes its handler as a template argument, so the function is fixed at compile time and
// the string is the name it is registered under. Renaming a function changes only this side, while
// changing a string changes the command's name.
void register_system_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::System);
  area.bind<&get_proxy_mode>("get_proxy_mode");
  area.bind<&set_proxy_mode>("set_proxy_mode");
  area.bind<&set_proxy_mode_android>("set_proxy_mode_android");

  area.bind<&enable_system_proxy>("enable_system_proxy");
  area.bind<&disable_system_proxy>("disable_system_proxy");

  area.bind<&get_service_status>("get_service_status");
  area.bind<&install_service>("install_service");
  area.bind<&uninstall_service>("uninstall_service");
  area.bind<&start_service>("start_service");
  area.bind<&stop_service>("stop_service");

  // These four are two separate pairs. toggle_tun_mode and get_tun_status go through the
  // process-wide TUN switch, while enable_tun_mode and disable_tun_mode only set the TUN manager's
  // record, so one pair cannot stand in for the other.
  area.bind<&toggle_tun_mode>("toggle_tun_mode");
  area.bind<&get_tun_status>("get_tun_status");
  area.bind<&enable_tun_mode>("enable_tun_mode");
  area.bind<&disable_tun_mode>("disable_tun_mode");

  area.bind<&get_proxy_status>("get_proxy_status");
  area.bind<&toggle_allow_lan>("toggle_allow_lan");
  area.bind<&get_local_ip>("get_local_ip");

  area.bind<&get_auto_launch>("get_auto_launch");
  area.bind<&set_auto_launch>("set_auto_launch");
}

}  // namespace pexora::commands
