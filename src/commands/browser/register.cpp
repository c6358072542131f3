// The in-app browser's bodies in the command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/browser/browser_commands.h"

namespace pexora::commands {

// Takes one registrar for the Browser area and binds each handler under a name. The handler is a
// template argument, so a missing or renamed function stops the build, while the name is a plain
// string the compiler cannot check: keep the two in step by hand.
void register_browser_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Browser);
  area.bind<&open_browser>("open_browser");
  area.bind<&close_browser>("close_browser");
  area.bind<&get_browser_status>("get_browser_status");
  area.bind<&is_browser_open>("is_browser_open");

  area.bind<&browser_navigate>("browser_navigate");
  area.bind<&browser_get_url>("browser_get_url");
  area.bind<&browser_refresh>("browser_refresh");
  area.bind<&browser_go_back>("browser_go_back");
  area.bind<&browser_go_forward>("browser_go_forward");

  area.bind<&get_browser_config>("get_browser_config");
  area.bind<&update_browser_config>("update_browser_config");
  area.bind<&update_browser_proxy_port>("update_browser_proxy_port");

  area.bind<&get_browser_session>("get_browser_session");
  area.bind<&get_browser_session_history>("get_browser_session_history");
  area.bind<&clear_browser_session_history>("clear_browser_session_history");
  area.bind<&clear_browser_session>("clear_browser_session");

  area.bind<&check_proxy>("check_proxy");
  area.bind<&check_browser_proxy>("check_browser_proxy");
  // Unlike most handlers here, this one and open_external_url fail with app::Rejection instead of
  // px::AppError, so bind has to accept both error types, as well as handlers such as
  // close_browser that cannot fail.
  area.bind<&check_browser_ready>("check_browser_ready");
  area.bind<&get_browser_not_open_error>("get_browser_not_open_error");
  area.bind<&get_proxy_unavailable_error>("get_proxy_unavailable_error");

  area.bind<&browser_execute_script>("browser_execute_script");
  area.bind<&open_external_url>("open_external_url");
}

}  // namespace pexora::commands
