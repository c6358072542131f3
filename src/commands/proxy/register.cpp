// The bodies of the core's proxies, delay tests and rule list in the
// command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/proxy/delay_commands.h"
#include "commands/proxy/proxy_commands.h"
#include "commands/proxy/rules_list.h"

namespace pexora::commands {

void register_proxy_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Proxy);
  area.bind<&get_proxies>("get_proxies");
  area.bind<&get_proxy>("get_proxy");
  area.bind<&get_proxy_groups>("get_proxy_groups");
  area.bind<&get_group_proxies>("get_group_proxies");
  area.bind<&select_proxy>("select_proxy");

  area.bind<&test_delay>("test_delay");
  area.bind<&test_all_delay>("test_all_delay");
  area.bind<&test_group_delay>("test_group_delay");

  area.bind<&get_rules>("get_rules");
}

}  // namespace pexora::commands
