// The mobile bodies in the command table: the phone-only commands with their
// desktop answers, the configuration text for a platform VPN and pairing.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/mobile/mobile_commands.h"
#include "commands/mobile/mobile_config.h"
#include "commands/mobile/pairing_commands.h"

namespace pexora::commands {

// Each row pairs a function, fixed at compile time as a template argument, with the command name
// given as text. The compiler checks that the function exists but not that the text agrees with
// it, so renaming one leaves the other as it was. All the rows here go through one registrar for
// the Mobile area.
void register_mobile_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Mobile);
  area.bind<&request_battery_optimization_exemption>("request_battery_optimization_exemption");
  area.bind<&get_battery_status>("get_battery_status");
  area.bind<&get_mobile_platform_info>("get_mobile_platform_info");
  area.bind<&set_on_demand_enabled>("set_on_demand_enabled");
  area.bind<&set_on_demand_rules>("set_on_demand_rules");
  area.bind<&get_on_demand_rules>("get_on_demand_rules");
  area.bind<&set_per_app_proxy_config>("set_per_app_proxy_config");
  area.bind<&get_per_app_proxy_config>("get_per_app_proxy_config");
  area.bind<&set_disallowed_apps>("set_disallowed_apps");
  area.bind<&set_allowed_apps>("set_allowed_apps");
  area.bind<&get_installed_apps>("get_installed_apps");
  area.bind<&get_vpn_status>("get_vpn_status");
  area.bind<&stop_vpn_service>("stop_vpn_service");
  area.bind<&start_vpn_service>("start_vpn_service");

  area.bind<&get_config_content>("get_config_content");

  // The pairing bodies do not share one result shape: start and poll can return a rejection,
  // status and scan return plain JSON, and stop returns nothing.
  area.bind<&start_pairing_service>("start_pairing_service");
  area.bind<&stop_pairing_service>("stop_pairing_service");
  area.bind<&get_pairing_status>("get_pairing_status");
  area.bind<&poll_pairing_result>("poll_pairing_result");
  area.bind<&scan_for_tv>("scan_for_tv");
}

}  // namespace pexora::commands
