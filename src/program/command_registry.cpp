// The command table as the program runs it: every area's bodies bound to
// their rows. Defined here, at the top, so that the table itself stays below
// the areas that register into it.
#include "app/command_table.h"
#include "commands/register.h"

namespace pexora::app {

CommandTable build_command_table() {
  CommandTable table;
  commands::register_account_commands(table);
  commands::register_app_commands(table);
  commands::register_auth_commands(table);
  commands::register_browser_commands(table);
  commands::register_config_commands(table);
  commands::register_connection_commands(table);
  commands::register_core_commands(table);
  commands::register_diagnostics_commands(table);
  commands::register_events_commands(table);
  commands::register_mobile_commands(table);
  commands::register_proxy_commands(table);
  commands::register_system_commands(table);
  table.require_all_bound();
  return table;
}

}  // namespace pexora::app
