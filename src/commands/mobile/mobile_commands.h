// The phone and tablet commands as the desktop answers them: the getters
// reply fixed records, the setters and the VPN service refuse with a fixed
// text after logging what they were given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora {
struct AppState;
}

namespace pexora::commands {

inline constexpr std::string_view kOnDemandRefusal = "On-Demand VPN is only available on iOS";
inline constexpr std::string_view kPerAppRefusal = "Per-app proxy is only available on Android";
inline constexpr std::string_view kVpnServiceRefusal =
    "VPN service is only available on mobile platforms";

enum class OnDemandAction { Connect, Disconnect, EvaluateConnection, Ignore };

struct OnDemandRule {
  OnDemandAction action = OnDemandAction::Connect;
  std::optional<std::string> interface_type;
  std::vector<std::string> ssid_match;
  std::vector<std::string> dns_search_domain_match;
  std::vector<std::string> dns_server_address_match;
  std::optional<std::string> description;
};

struct OnDemandConfig {
  bool enabled = false;
  std::vector<OnDemandRule> rules;
};

struct PerAppProxyConfig {
  bool enabled = false;
  bool bypass_mode = false;
  std::vector<std::string> apps;
};

// The JSON forms, keys in the records' order.
app::Json to_json(const OnDemandConfig& config);
app::Json to_json(const PerAppProxyConfig& config);
std::expected<OnDemandConfig, std::string> on_demand_config_from_json(const app::Json& v);
std::expected<PerAppProxyConfig, std::string> per_app_proxy_config_from_json(const app::Json& v);

// The debug renderings the setters log: type name, then the fields by their
// own names ("OnDemandConfig { enabled: true, rules: [] }").
std::string debug_text(const OnDemandConfig& config);
std::string debug_text(const PerAppProxyConfig& config);
std::string debug_text(const std::vector<std::string>& list);

bool request_battery_optimization_exemption();
app::Json get_battery_status();
app::Json get_mobile_platform_info();
std::expected<void, px::AppError> set_on_demand_enabled(bool enabled);
std::expected<void, px::AppError> set_on_demand_rules(OnDemandConfig config);
app::Json get_on_demand_rules();
std::expected<void, px::AppError> set_per_app_proxy_config(PerAppProxyConfig config);
app::Json get_per_app_proxy_config();
std::expected<void, px::AppError> set_disallowed_apps(std::vector<std::string> apps);
std::expected<void, px::AppError> set_allowed_apps(std::vector<std::string> apps);
app::Json get_installed_apps(std::optional<bool> include_system);
app::Json get_vpn_status();
std::expected<void, px::AppError> start_vpn_service(AppState& state);
std::expected<void, px::AppError> stop_vpn_service(AppState& state);

}  // namespace pexora::commands

namespace pexora::app {
template <>
struct RecordReader<commands::OnDemandConfig> {
  static constexpr std::string_view name = "OnDemandConfig";
  static std::expected<commands::OnDemandConfig, std::string> read(const Json& v) {
    return commands::on_demand_config_from_json(v);
  }
};
template <>
struct RecordReader<commands::PerAppProxyConfig> {
  static constexpr std::string_view name = "PerAppProxyConfig";
  static std::expected<commands::PerAppProxyConfig, std::string> read(const Json& v) {
    return commands::per_app_proxy_config_from_json(v);
  }
};
}  // namespace pexora::app
