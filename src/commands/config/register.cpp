// The configuration bodies in the command table: settings, directories,
// custom rules, discovery and the nodes by country.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/config/country_commands.h"
#include "commands/config/directory_commands.h"
#include "commands/config/oss.h"
#include "commands/config/rules.h"
#include "commands/config/settings_commands.h"

namespace pexora::commands {

// Binds the handlers of five headers through one registrar for the Config area. Handlers that take
// a record, such as save_settings, patch_settings and save_custom_rules, rely on the RecordReader
// specializations in the headers included above to turn JSON into that record; a new record
// parameter needs its own.
void register_config_commands(app::CommandTable& table) {
  auto area = table.registrar(app::Area::Config);
  area.bind<&open_cache_dir>("open_cache_dir");
  area.bind<&open_log_dir>("open_log_dir");
  area.bind<&open_config_dir>("open_config_dir");
  area.bind<&get_app_paths>("get_app_paths");
  area.bind<&get_current_config_info>("get_current_config_info");

  area.bind<&get_settings>("get_settings");
  area.bind<&save_settings>("save_settings");
  area.bind<&reset_settings>("reset_settings");
  area.bind<&export_settings>("export_settings");
  area.bind<&import_settings>("import_settings");
  area.bind<&patch_settings>("patch_settings");
  area.bind<&save_window_state>("save_window_state");
  area.bind<&get_window_state>("get_window_state");

  // The bound rule commands take no CoreManager, since a caller could not supply one as an
  // argument. The _on variants that do take one stay out of the table and are reached through
  // save_custom_rules and reset_custom_rules.
  area.bind<&get_rule_stats>("get_rule_stats");
  area.bind<&get_custom_rules>("get_custom_rules");
  area.bind<&save_custom_rules>("save_custom_rules");
  area.bind<&reset_custom_rules>("reset_custom_rules");

  area.bind<&get_nodes_grouped_by_country>("get_nodes_grouped_by_country");

  area.bind<&init_oss_config>("init_oss_config");
  area.bind<&get_oss_config>("get_oss_config");
  area.bind<&clear_oss_cache>("clear_oss_cache");
}

}  // namespace pexora::commands
