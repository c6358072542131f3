// The account and shop pages' bodies in the command table.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/account/shop_commands.h"

namespace pexora::commands {

void register_account_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Account);
  // The function is a template argument, so a missing one stops the build, while the text beside
  // it is an ordinary string that the compiler does not compare with the function's name. When
  // renaming a command, change both by hand, or the table keeps the old name.
  area.bind<&get_invite_info>("get_invite_info");
  area.bind<&get_traffic_log>("get_traffic_log");
  area.bind<&get_payment_methods>("get_payment_methods");
  area.bind<&fetch_orders>("fetch_orders");
  area.bind<&fetch_plans>("fetch_plans");
  area.bind<&invalidate_cache>("invalidate_cache");
  area.bind<&get_notices>("get_notices");
  area.bind<&generate_invite_code>("generate_invite_code");
  area.bind<&save_order>("save_order");
  area.bind<&get_order_detail>("get_order_detail");
  area.bind<&checkout_order>("checkout_order");
  area.bind<&cancel_order>("cancel_order");
  area.bind<&redeem_gift_card>("redeem_gift_card");
  area.bind<&check_coupon>("check_coupon");
}

}  // namespace pexora::commands
