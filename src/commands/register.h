// One register function per folder under src/commands/: each binds its
// area's bodies to their rows (app::Area names the folder), and
// build_command_table() calls them all.
#pragma once

namespace pexora::app {
class CommandTable;
}

namespace pexora::commands {

void register_account_commands(app::CommandTable& table);
void register_app_commands(app::CommandTable& table);
void register_auth_commands(app::CommandTable& table);
void register_browser_commands(app::CommandTable& table);
void register_config_commands(app::CommandTable& table);
void register_connection_commands(app::CommandTable& table);
void register_core_commands(app::CommandTable& table);
void register_diagnostics_commands(app::CommandTable& table);
void register_events_commands(app::CommandTable& table);
void register_mobile_commands(app::CommandTable& table);
void register_proxy_commands(app::CommandTable& table);
void register_system_commands(app::CommandTable& table);

}  // namespace pexora::commands
