/*
 * Binds the session, subscription and shop functions to their command names in one pass over the
 * table. Each function is a template argument of bind, so its signature is known at compile time,
 * and the string beside it is the name the command is bound under. Nothing runs here but the
 * binding itself; the bodies come from the included command headers.
 */
#include "commands/auth/auth_commands.h"

#include "app/command_table.h"
#include "commands/account/shop_commands.h"
#include "commands/auth/session_commands.h"
#include "commands/auth/subscription_commands.h"
#include "commands/auth/user_refresh.h"

namespace pexora::commands {

void register_auth_commands(app::CommandTable& table) {
  table.bind<&get_user_info>("get_user_info");
  table.bind<&refresh_user_info>("refresh_user_info");
  table.bind<&check_session>("check_session");
  table.bind<&has_credentials>("has_credentials");
  table.bind<&get_current_api_url>("get_current_api_url");
  table.bind<&login>("login");
  // The command name and the function name differ here because register is a reserved word in C++
  // and cannot name a function.
  table.bind<&register_account>("register");
  table.bind<&send_email_verify>("send_email_verify");
  table.bind<&reset_password>("reset_password");
  table.bind<&logout>("logout");
  table.bind<&preload_user_data>("preload_user_data");
  table.bind<&start_user_refresh>("start_user_refresh");
  table.bind<&get_user_refresh_status>("get_user_refresh_status");

  table.bind<&fetch_and_save_subscription>("fetch_and_save_subscription");
  table.bind<&load_subscription>("load_subscription");
  table.bind<&check_subscription_exists>("check_subscription_exists");
  table.bind<&get_subscription_path>("get_subscription_path");
  table.bind<&delete_subscription_file>("delete_subscription_file");

  // Shop commands go into the same table as the session ones, so their names must not clash with
  // those above.
  table.bind<&get_invite_info>("get_invite_info");
  table.bind<&get_traffic_log>("get_traffic_log");
  table.bind<&get_payment_methods>("get_payment_methods");
  table.bind<&fetch_orders>("fetch_orders");
  table.bind<&fetch_plans>("fetch_plans");
  table.bind<&invalidate_cache>("invalidate_cache");
  table.bind<&get_notices>("get_notices");
  table.bind<&generate_invite_code>("generate_invite_code");
  table.bind<&save_order>("save_order");
  table.bind<&get_order_detail>("get_order_detail");
  table.bind<&checkout_order>("checkout_order");
  table.bind<&cancel_order>("cancel_order");
  table.bind<&redeem_gift_card>("redeem_gift_card");
  table.bind<&check_coupon>("check_coupon");
}

}  // namespace pexora::commands
