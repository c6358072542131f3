/*
 * Reports the proxy status, switches allow-lan and lists the machine's IPv4 addresses. The switch
 * patches the running core first and saves the setting only once the core has accepted it; a
 * failed save does not fail the command. The address choice takes its adapter list and route query
 * as parameters, which keeps it apart from the platform calls that get_local_ip supplies.
 */
#include "commands/system/proxy_status.h"

#include <charconv>
#include <mutex>

#include "core/api/controller_client.h"
#include "core/manager.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/log.h"
#include "system/proxy_status.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kProxyStatusLog = "pexora_lib::commands::system::proxy";

// The first two octets of a dotted IPv4 text.
std::optional<std::pair<int, int>> leading_octets(std::string_view address) {
  int first = 0;
  int second = 0;
  const char* end = address.data() + address.size();
  auto a = std::from_chars(address.data(), end, first);
  if (a.ec != std::errc{} || a.ptr == end || *a.ptr != '.') return std::nullopt;
  auto b = std::from_chars(a.ptr + 1, end, second);
  if (b.ec != std::errc{}) return std::nullopt;
  return std::pair{first, second};
}

bool usable_lan_address(std::string_view address) {
  auto octets = leading_octets(address);
  if (!octets) return false;
  return octets->first != 127 && !(octets->first == 169 && octets->second == 254);
}

void persist_allow_lan(bool enable) {
  namespace settings = px::config::settings;
  // Held across both the load and the update, so that other holders of this lock cannot change the
  // settings between the two.
  std::lock_guard lock(settings::settings_operation_lock());
  auto manager = settings::new_settings_manager();
  if (!manager) return;
  if (auto loaded = manager->load_settings(); !loaded) {
    PX_WARN(kProxyStatusLog, "Failed to persist allow_lan setting: {}", loaded.error().reason());
    return;
  }
  auto patch = settings::settings_patch_from_json(app::Json{{"proxy", {{"allow_lan", enable}}}});
  if (!patch) {
    PX_WARN(kProxyStatusLog, "Failed to persist allow_lan setting: {}", patch.error());
    return;
  }
  if (auto updated = manager->update_settings(std::move(*patch)); !updated) {
    PX_WARN(kProxyStatusLog, "Failed to persist allow_lan setting: {}", updated.error().reason());
  }
}

}  // namespace

app::Json get_proxy_status() {
  return system::to_json(system::status_snapshot());
}

std::expected<void, px::AppError> toggle_allow_lan(bool enable) {
  PX_INFO(kProxyStatusLog, "Toggling allow-lan: {}", enable);
  core::api::CoreConfigPatch patch;
  patch.allow_lan = enable;
  if (auto patched = core::api::patch_core_config(core::core_manager()->api_client(), patch);
      !patched) {
    return std::unexpected(px::runtime_error_from(patched.error()));
  }
  // Reached only after the core took the patch, so a refused switch leaves the saved setting
  // alone.
  persist_allow_lan(enable);
  PX_INFO(kProxyStatusLog, "Allow-lan set to: {}", enable);
  return {};
}

std::vector<std::string> local_ip_addresses(const AdapterQuery& adapters,
                                            const DefaultRouteQuery& default_route) {
  std::vector<std::string> found;
  // A failed adapter query is treated like an empty list and leads on to the default route.
  if (adapters) {
    for (const platform::NetworkInterface& adapter : *adapters) {
      for (const platform::InterfaceAddress& address : adapter.addresses) {
        if (address.family == platform::AddressFamily::IPv4 && usable_lan_address(address.text)) {
          found.push_back(address.text);
        }
      }
    }
  }
  if (!found.empty()) return found;
  // The route is queried only when no adapter gave a usable address.
  auto routed = default_route();
  if (routed && *routed) {
    auto octets = leading_octets(**routed);
    if (octets && octets->first != 127) found.push_back(**routed);
  }
  return found;
}

std::vector<std::string> get_local_ip() {
  return local_ip_addresses(platform::list_network_interfaces(),
                            [] { return platform::default_route_ipv4(); });
}

}  // namespace pexora::commands
