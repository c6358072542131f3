// The session and subscription bodies in the command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/auth/session_commands.h"
#include "commands/auth/subscription_commands.h"
#include "commands/auth/user_refresh_commands.h"

namespace pexora::commands {

// Binds the session commands first and the subscription file commands after them, all through one
// registrar taken for Area::Auth. The strings are written out separately from the function names,
// so a renamed function keeps its command name until the string is changed too.
void register_auth_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Auth);
  area.bind<&get_user_info>("get_user_info");
  area.bind<&refresh_user_info>("refresh_user_info");
  area.bind<&check_session>("check_session");
  area.bind<&has_credentials>("has_credentials");
  area.bind<&get_current_api_url>("get_current_api_url");
  area.bind<&login>("login");
  // The one pair whose names differ: register is a C++ keyword, so the function is
  // register_account while the command keeps the short name.
  area.bind<&register_account>("register");
  area.bind<&send_email_verify>("send_email_verify");
  area.bind<&reset_password>("reset_password");
  area.bind<&logout>("logout");
  area.bind<&preload_user_data>("preload_user_data");
  area.bind<&start_user_refresh>("start_user_refresh");
  area.bind<&get_user_refresh_status>("get_user_refresh_status");

  area.bind<&fetch_and_save_subscription>("fetch_and_save_subscription");
  area.bind<&load_subscription>("load_subscription");
  area.bind<&check_subscription_exists>("check_subscription_exists");
  area.bind<&get_subscription_path>("get_subscription_path");
  area.bind<&delete_subscription_file>("delete_subscription_file");
}

}  // namespace pexora::commands
