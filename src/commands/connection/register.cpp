// The live-connection bodies in the command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/connection/connection_commands.h"

namespace pexora::commands {

// Each function is bound as a template argument under a string spelled like it. The two are
// independent: renaming a function leaves the command's name as it was, and a new command in this
// area needs its own line here.
void register_connection_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Connection);
  area.bind<&get_connections>("get_connections");
  area.bind<&get_connection_stats>("get_connection_stats");
  area.bind<&get_connections_by_rule>("get_connections_by_rule");
  area.bind<&get_connections_by_host>("get_connections_by_host");
  area.bind<&get_connections_by_proxy>("get_connections_by_proxy");
  area.bind<&close_connection>("close_connection");
  area.bind<&close_all_connections>("close_all_connections");
  area.bind<&close_connections_by_host>("close_connections_by_host");
  area.bind<&dump_connections_debug>("dump_connections_debug");
}

}  // namespace pexora::commands
