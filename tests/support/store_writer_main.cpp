// Saves settings and credentials in a loop until it is killed; the crash
// test kills it at random moments and checks that what remains loads.
#include <cstdlib>
#include <string>

#include "commands/config/settings_commands.h"
#include "platform/known_folders.h"
#include "program/shell_path_provider.h"
#include "state/app_data.h"
#include "state/credentials.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string root = argv[1];
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  px::init_paths(
      std::make_unique<pexora::app::ShellPathProvider>(pexora::platform::system_known_folders()));
  for (unsigned i = 0;; ++i) {
    pexora::app::Json patch = {{"proxy", {{"mixed_port", 2000 + i % 1000}}},
                               {"general", {{"auto_launch", i % 2 == 0}}}};
    auto parsed = px::config::settings::settings_patch_from_json(patch);
    if (!parsed || !pexora::commands::patch_settings(*parsed)) return 3;
    auto credentials = pexora::state::auth_credentials_new("token-" + std::to_string(i),
                                                           std::string(i % 512, 'a'));
    if (!pexora::state::set_credentials(credentials)) return 4;
  }
}
