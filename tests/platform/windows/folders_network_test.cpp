// Known folders, the program's own executable, the adapter list and the
// default route.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "check.h"
#include "platform/known_folders.h"
#include "platform/network_interfaces.h"
#include "platform/process.h"

using namespace pexora::platform;

WT_CASE(known_folders_are_absolute_and_exist) {
  for (const KnownFolder folder :
       {KnownFolder::RoamingAppData, KnownFolder::LocalAppData, KnownFolder::UserData}) {
    // A folder that cannot be found ends the whole case here, so the folders after it in the list
    // go unchecked.
    auto path = system_known_folders().get(folder);
    REQUIRE(path.has_value());
    CHECK(path->is_absolute());
    CHECK(std::filesystem::is_directory(*path));
  }
  // Both results are dereferenced unchecked because the loop has already required a path for each
  // of these two folders.
  CHECK(*system_known_folders().get(KnownFolder::RoamingAppData) !=
        *system_known_folders().get(KnownFolder::LocalAppData));
}

WT_CASE(executable_path_is_this_program) {
  auto exe = current_executable();
  REQUIRE(exe.has_value());
  CHECK(exe->is_absolute() && std::filesystem::is_regular_file(*exe));
  // The expected name is fixed here, so renaming the test program's executable fails this case.
  CHECK_EQ(exe->filename().string(),
           std::string("platform_windows_tests") + std::string(executable_suffix()));
}

WT_CASE(adapters_and_default_route_answer) {
  auto adapters = list_network_interfaces();
  REQUIRE(adapters.has_value());
  auto route = default_route_ipv4();
  // The outer result tells whether the lookup worked, the inner one whether there is a route. A
  // machine without a default route passes and skips the adapter search.
  REQUIRE(route.has_value());
  // The route's address is one of an adapter's own.
  if (*route) {
    const bool listed = std::any_of(adapters->begin(), adapters->end(), [&](const auto& adapter) {
      return std::find(adapter.addresses.begin(), adapter.addresses.end(),
                       InterfaceAddress{AddressFamily::IPv4, **route}) != adapter.addresses.end();
    });
    CHECK(listed);
  }
  for (const auto& adapter : *adapters) {
    for (const auto& address : adapter.addresses) {
      // Dotted decimal or the IPv6 form, never a scope or port suffix.
      CHECK(address.text.find_first_of("%[]") == std::string::npos);
      CHECK((address.family == AddressFamily::IPv4) ==
            (address.text.find(':') == std::string::npos));
    }
  }
}
