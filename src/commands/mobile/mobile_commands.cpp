#include "commands/mobile/mobile_commands.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "px/utils/log.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kMobileCommandsLog = "pexora_lib::commands::mobile";

using app::Json;

struct ActionName {
  OnDemandAction action;
  std::string_view json;   // as the page writes it
  std::string_view debug;  // the variant's own name, for the log
};
constexpr std::array<ActionName, 4> kActions{{
    {OnDemandAction::Connect, "connect", "Connect"},
    {OnDemandAction::Disconnect, "disconnect", "Disconnect"},
    {OnDemandAction::EvaluateConnection, "evaluateconnection", "EvaluateConnection"},
    {OnDemandAction::Ignore, "ignore", "Ignore"},
}};

const ActionName& action_name(OnDemandAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a;
  }
  return kActions[0];
}

// A required member read by one of the argument readers.
template <typename Reader>
auto required(const Json& v, std::string_view key, Reader read)
    -> std::expected<typename decltype(read(v))::value_type, std::string> {
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return read(*it);
}

// Missing or null is none.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& v,
                                                                     std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::optional<std::string>{};
  auto text = app::read_text(*it);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<OnDemandAction, std::string> read_action(const Json& v) {
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "enum OnDemandAction"));
  const std::string& text = v.get_ref<const std::string&>();
  for (const auto& a : kActions) {
    if (text == a.json) return a.action;
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `connect`, `disconnect`, `evaluateconnection`, "
      "`ignore`",
      text));
}

std::expected<OnDemandRule, std::string> read_rule(const Json& v) {
  if (!v.is_object()) return std::unexpected(px::invalid_type(v, "struct OnDemandRule"));
  OnDemandRule rule;
  auto action = required(v, "action", read_action);
  if (!action) return std::unexpected(action.error());
  rule.action = *action;
  auto interface_type = optional_text(v, "interfaceType");
  if (!interface_type) return std::unexpected(interface_type.error());
  rule.interface_type = std::move(*interface_type);
  for (auto [key, field] :
       {std::pair<std::string_view, std::vector<std::string>*>{"ssidMatch", &rule.ssid_match},
        {"dnsSearchDomainMatch", &rule.dns_search_domain_match},
        {"dnsServerAddressMatch", &rule.dns_server_address_match}}) {
    auto list = required(v, key, app::read_text_list);
    if (!list) return std::unexpected(list.error());
    *field = std::move(*list);
  }
  auto description = optional_text(v, "description");
  if (!description) return std::unexpected(description.error());
  rule.description = std::move(*description);
  return rule;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", Json(*text).dump()) : std::string("None");
}

}  // namespace

Json to_json(const OnDemandConfig& config) {
  Json rules = Json::array();
  for (const OnDemandRule& r : config.rules) {
    rules.push_back(Json{{"action", action_name(r.action).json},
                         {"interfaceType", optional_json(r.interface_type)},
                         {"ssidMatch", r.ssid_match},
                         {"dnsSearchDomainMatch", r.dns_search_domain_match},
                         {"dnsServerAddressMatch", r.dns_server_address_match},
                         {"description", optional_json(r.description)}});
  }
  return Json{{"enabled", config.enabled}, {"rules", std::move(rules)}};
}

Json to_json(const PerAppProxyConfig& config) {
  return Json{
      {"enabled", config.enabled}, {"bypassMode", config.bypass_mode}, {"apps", config.apps}};
}

std::expected<OnDemandConfig, std::string> on_demand_config_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(px::invalid_type(v, "struct OnDemandConfig"));
  OnDemandConfig config;
  auto enabled = required(v, "enabled", app::read_bool);
  if (!enabled) return std::unexpected(enabled.error());
  config.enabled = *enabled;
  auto it = v.find("rules");
  if (it == v.end()) return std::unexpected(std::string("missing field `rules`"));
  if (!it->is_array()) return std::unexpected(px::invalid_type(*it, "a sequence"));
  for (const Json& item : *it) {
    auto rule = read_rule(item);
    if (!rule) return std::unexpected(rule.error());
    config.rules.push_back(std::move(*rule));
  }
  return config;
}

std::expected<PerAppProxyConfig, std::string> per_app_proxy_config_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(px::invalid_type(v, "struct PerAppProxyConfig"));
  PerAppProxyConfig config;
  auto enabled = required(v, "enabled", app::read_bool);
  if (!enabled) return std::unexpected(enabled.error());
  config.enabled = *enabled;
  auto bypass = required(v, "bypassMode", app::read_bool);
  if (!bypass) return std::unexpected(bypass.error());
  config.bypass_mode = *bypass;
  auto apps = required(v, "apps", app::read_text_list);
  if (!apps) return std::unexpected(apps.error());
  config.apps = std::move(*apps);
  return config;
}

std::string debug_text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += Json(list[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out + "]";
}

std::string debug_text(const OnDemandConfig& config) {
  std::string rules = "[";
  for (std::size_t i = 0; i < config.rules.size(); ++i) {
    const OnDemandRule& r = config.rules[i];
    if (i > 0) rules += ", ";
    rules += fmt::format(
        "OnDemandRule {{ action: {}, interface_type: {}, ssid_match: {}, "
        "dns_search_domain_match: {}, dns_server_address_match: {}, description: {} }}",
        action_name(r.action).debug, debug_optional(r.interface_type), debug_text(r.ssid_match),
        debug_text(r.dns_search_domain_match), debug_text(r.dns_server_address_match),
        debug_optional(r.description));
  }
  rules += "]";
  return fmt::format("OnDemandConfig {{ enabled: {}, rules: {} }}", config.enabled, rules);
}

std::string debug_text(const PerAppProxyConfig& config) {
  return fmt::format("PerAppProxyConfig {{ enabled: {}, bypass_mode: {}, apps: {} }}",
                     config.enabled, config.bypass_mode, debug_text(config.apps));
}

bool request_battery_optimization_exemption() {
  return true;
}

Json get_battery_status() {
  return Json{{"level", 100},
              {"isCharging", false},
              {"isLowPowerMode", false},
              {"isIgnoringBatteryOptimization", false}};
}

Json get_mobile_platform_info() {
  return Json{{"platform", "desktop"},
              {"osName", "windows"},
              {"osVersion", ""},
              {"deviceModel", nullptr},
              {"manufacturer", nullptr},
              {"isTablet", false},
              {"isTv", false},
              {"sdkVersion", nullptr},
              {"supportsVpn", false},
              {"supportsPerAppProxy", false},
              {"supportsOnDemand", false}};
}

std::expected<void, px::AppError> set_on_demand_enabled(bool enabled) {
  PX_INFO(kMobileCommandsLog, "Setting On-Demand enabled: {}", enabled);
  return std::unexpected(px::AppError::e3003(std::string(kOnDemandRefusal)));
}

std::expected<void, px::AppError> set_on_demand_rules(OnDemandConfig config) {
  PX_INFO(kMobileCommandsLog, "Setting On-Demand rules: {}", debug_text(config));
  return std::unexpected(px::AppError::e3003(std::string(kOnDemandRefusal)));
}

Json get_on_demand_rules() {
  return to_json(OnDemandConfig{});
}

std::expected<void, px::AppError> set_per_app_proxy_config(PerAppProxyConfig config) {
  PX_INFO(kMobileCommandsLog, "Setting per-app proxy config: {}", debug_text(config));
  return std::unexpected(px::AppError::e3003(std::string(kPerAppRefusal)));
}

Json get_per_app_proxy_config() {
  return to_json(PerAppProxyConfig{});
}

std::expected<void, px::AppError> set_disallowed_apps(std::vector<std::string> apps) {
  PX_INFO(kMobileCommandsLog, "Setting disallowed apps: {}", debug_text(apps));
  return std::unexpected(px::AppError::e3003(std::string(kPerAppRefusal)));
}

std::expected<void, px::AppError> set_allowed_apps(std::vector<std::string> apps) {
  PX_INFO(kMobileCommandsLog, "Setting allowed apps: {}", debug_text(apps));
  return std::unexpected(px::AppError::e3003(std::string(kPerAppRefusal)));
}

Json get_installed_apps(std::optional<bool> /*include_system*/) {
  return Json::array();
}

Json get_vpn_status() {
  return Json{{"status", "unsupported"}, {"currentNode", nullptr}, {"uploadBytes", 0},
              {"downloadBytes", 0},      {"connectedAt", nullptr}, {"lastError", nullptr}};
}

std::expected<void, px::AppError> start_vpn_service(AppState& /*state*/) {
  PX_INFO(kMobileCommandsLog, "Starting VPN service...");
  return std::unexpected(px::AppError::e3003(std::string(kVpnServiceRefusal)));
}

std::expected<void, px::AppError> stop_vpn_service(AppState& /*state*/) {
  PX_INFO(kMobileCommandsLog, "Stopping VPN service...");
  return std::unexpected(px::AppError::e3003(std::string(kVpnServiceRefusal)));
}

}  // namespace pexora::commands
