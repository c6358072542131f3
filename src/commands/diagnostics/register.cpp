// The diagnostics bodies in the command table: the public and exit
// addresses, the readiness probe, the diagnostic archive and its restore,
// recent logs, host and platform facts and the update check.
#include "commands/register.h"

#include "app/command_table.h"
#include "commands/diagnostics/archive_commands.h"
#include "commands/diagnostics/info.h"
#include "commands/diagnostics/ip.h"
#include "commands/diagnostics/readiness.h"
#include "commands/diagnostics/update.h"

namespace pexora::commands {

void register_diagnostics_commands(app::CommandTable& table) {
  using namespace diagnostics;
  auto area = table.registrar(app::Area::Diagnostics);
  area.bind<&get_real_ip>("get_real_ip");
  area.bind<&get_proxy_ip>("get_proxy_ip");
  area.bind<&clear_ip_cache>("clear_ip_cache");
  area.bind<&verify_proxy_ready>("verify_proxy_ready");

  area.bind<&export_diagnostic_archive>("export_diagnostic_archive");
  area.bind<&export_diagnostic_logs>("export_diagnostic_logs");
  area.bind<&decrypt_diagnostic_file>("decrypt_diagnostic_file");
  area.bind<&copy_recent_logs>("copy_recent_logs");

  area.bind<&get_diagnostic_info>("get_diagnostic_info");
  area.bind<&get_system_info>("get_system_info");
  area.bind<&get_platform_info>("get_platform_info");
  area.bind<&check_app_update>("check_app_update");
}

}  // namespace pexora::commands
