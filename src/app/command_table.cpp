#include "app/command_table.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/app/app_commands.h"
#include "commands/config/country.h"
#include "commands/config/directory_commands.h"
#include "commands/auth/auth_commands.h"
#include "commands/config/oss.h"
#include "commands/config/rules.h"
#include "commands/config/settings_commands.h"
#include "commands/connection/connection_commands.h"
#include "commands/core/core_commands.h"
#include "commands/events/event_commands.h"
#include "commands/proxy/delay_commands.h"
#include "commands/proxy/proxy_commands.h"
#include "commands/proxy/rules_list.h"
#include "commands/system/proxy_mode.h"
#include "system/proxy.h"

namespace pexora::app {
namespace {

using enum ArgKind;

constexpr bool sorted_and_unique(const std::array<CommandSpec, kCommandCount>& table) {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!(table[i - 1].name < table[i].name)) return false;
  }
  return true;
}

}  // namespace

// clang-format off
constexpr std::array<CommandSpec, kCommandCount> kCommandSpecsData{{
    {"browser_execute_script", Mode::Task, 11, {{State, "", false}, {Text, "script", false}}},
    {"browser_get_url", Mode::Task, 11, {{State, "", false}}},
    {"browser_go_back", Mode::Task, 11, {{State, "", false}}},
    {"browser_go_forward", Mode::Task, 11, {{State, "", false}}},
    {"browser_navigate", Mode::Task, 11, {{State, "", false}, {Text, "url", false}}},
    {"browser_refresh", Mode::Task, 11, {{State, "", false}}},
    {"cancel_order", Mode::Task, 7, {{Text, "tradeNo", false}}},
    {"check_app_update", Mode::Task, 10, {{Text, "localVersion", false}, {Record, "versions", false, "BranticVersion"}}},
    {"check_browser_proxy", Mode::Task, 11, {{State, "", false}}},
    {"check_browser_ready", Mode::Task, 11, {{State, "", false}}},
    {"check_core_alive", Mode::Task, 3, {}},
    {"check_coupon", Mode::Task, 7, {{I32, "planId", false}, {Text, "code", false}}},
    {"check_proxy", Mode::Task, 11, {{Text, "host", false}, {U16, "port", false}}},
    {"check_session", Mode::Task, 7, {}},
    {"check_subscription_exists", Mode::Task, 7, {}},
    {"checkout_order", Mode::Task, 7, {{Text, "tradeNo", false}, {I32, "method", false}}},
    {"clear_browser_session", Mode::Task, 11, {{State, "", false}, {RecordList, "dataTypes", false, "BrowserDataType"}}},
    {"clear_browser_session_history", Mode::Task, 11, {{State, "", false}}},
    {"clear_ip_cache", Mode::Task, 10, {}},
    {"clear_oss_cache", Mode::Task, 5, {}},
    {"close_all_connections", Mode::Task, 4, {}},
    {"close_browser", Mode::Task, 11, {{State, "", false}, {Bool, "clearSession", true}}},
    {"close_connection", Mode::Task, 4, {{Text, "id", false}}},
    {"close_connections_by_host", Mode::Task, 4, {{Text, "host", false}}},
    {"configure_status_events", Mode::Task, 4, {{U64, "intervalMs", true}, {Text, "apiBaseUrl", true}, {Text, "apiSecret", true}}},
    {"configure_traffic_events", Mode::Task, 4, {{U64, "intervalMs", true}, {Text, "apiBaseUrl", true}, {Text, "apiSecret", true}}},
    {"copy_recent_logs", Mode::Task, 10, {{U64, "maxLines", true}}},
    {"decrypt_diagnostic_file", Mode::Task, 10, {{Text, "filePath", false}, {Text, "password", false}, {Text, "outputPath", true}}},
    {"delete_subscription_file", Mode::Task, 7, {}},
    {"disable_system_proxy", Mode::Task, 8, {}},
    {"disable_tun_mode", Mode::Task, 8, {}},
    {"dump_connections_debug", Mode::Task, 4, {}},
    {"emit_log", Mode::Task, 4, {{Text, "level", false}, {Text, "message", false}}},
    {"emit_traffic_once", Mode::Task, 4, {}},
    {"enable_system_proxy", Mode::Task, 8, {}},
    {"enable_tun_mode", Mode::Task, 8, {}},
    {"export_diagnostic_archive", Mode::Task, 10, {{Record, "options", false, "DiagnosticExportOptions"}}},
    {"export_diagnostic_logs", Mode::Task, 10, {}},
    {"export_settings", Mode::Task, 2, {}},
    {"fetch_and_save_subscription", Mode::Task, 7, {}},
    {"fetch_orders", Mode::Task, 7, {}},
    {"fetch_plans", Mode::Task, 7, {}},
    {"force_reload_config", Mode::Task, 3, {}},
    {"generate_invite_code", Mode::Task, 7, {}},
    {"get_app_paths", Mode::Task, 2, {}},
    {"get_auth_right_ui_variant", Mode::Inline, 1, {}},
    {"get_auto_launch", Mode::Task, 8, {{State, "", false}}},
    {"get_battery_status", Mode::Task, 12, {}},
    {"get_browser_config", Mode::Task, 11, {{State, "", false}}},
    {"get_browser_not_open_error", Mode::Task, 11, {}},
    {"get_browser_session", Mode::Task, 11, {{State, "", false}}},
    {"get_browser_session_history", Mode::Task, 11, {{State, "", false}}},
    {"get_browser_status", Mode::Task, 11, {{State, "", false}}},
    {"get_config_content", Mode::Task, 12, {}},
    {"get_connection_stats", Mode::Task, 4, {}},
    {"get_connection_status", Mode::Task, 1, {{State, "", false}}},
    {"get_connections", Mode::Task, 4, {}},
    {"get_connections_by_host", Mode::Task, 4, {{Text, "host", false}}},
    {"get_connections_by_proxy", Mode::Task, 4, {{Text, "proxy", false}}},
    {"get_connections_by_rule", Mode::Task, 4, {{Text, "rule", false}}},
    {"get_core_status", Mode::Task, 3, {}},
    {"get_core_version", Mode::Task, 3, {}},
    {"get_current_api_url", Mode::Task, 7, {}},
    {"get_current_config_info", Mode::Task, 2, {}},
    {"get_custom_rules", Mode::Task, 4, {}},
    {"get_diagnostic_info", Mode::Task, 10, {}},
    {"get_event_names", Mode::Inline, 1, {}},
    {"get_fastest_node", Mode::Task, 3, {}},
    {"get_group_proxies", Mode::Task, 4, {{Text, "group", false}}},
    {"get_installed_apps", Mode::Task, 12, {{Bool, "includeSystem", true}}},
    {"get_invite_info", Mode::Task, 7, {}},
    {"get_local_ip", Mode::Task, 8, {}},
    {"get_mobile_platform_info", Mode::Task, 12, {}},
    {"get_nodes_grouped_by_country", Mode::Task, 4, {}},
    {"get_notices", Mode::Task, 7, {}},
    {"get_on_demand_rules", Mode::Task, 12, {}},
    {"get_order_detail", Mode::Task, 7, {{Text, "tradeNo", false}}},
    {"get_oss_config", Mode::Task, 5, {}},
    {"get_pairing_status", Mode::Task, 12, {}},
    {"get_payment_methods", Mode::Task, 7, {}},
    {"get_per_app_proxy_config", Mode::Task, 12, {}},
    {"get_platform_info", Mode::Task, 10, {}},
    {"get_proxies", Mode::Task, 4, {}},
    {"get_proxy", Mode::Task, 4, {{Text, "name", false}}},
    {"get_proxy_groups", Mode::Task, 4, {}},
    {"get_proxy_ip", Mode::Task, 10, {}},
    {"get_proxy_mode", Mode::Task, 4, {}},
    {"get_proxy_status", Mode::Task, 8, {}},
    {"get_proxy_unavailable_error", Mode::Task, 11, {{Text, "details", true}}},
    {"get_real_ip", Mode::Task, 10, {}},
    {"get_rule_stats", Mode::Task, 4, {}},
    {"get_rules", Mode::Task, 4, {}},
    {"get_service_status", Mode::Task, 8, {}},
    {"get_settings", Mode::Task, 2, {}},
    {"get_status_events_status", Mode::Task, 4, {}},
    {"get_subscription_path", Mode::Task, 7, {}},
    {"get_system_info", Mode::Task, 10, {}},
    {"get_traffic_events_status", Mode::Task, 4, {}},
    {"get_traffic_log", Mode::Task, 7, {}},
    {"get_traffic_stats", Mode::Task, 1, {{State, "", false}}},
    {"get_tun_status", Mode::Task, 8, {}},
    {"get_user_info", Mode::Task, 7, {}},
    {"get_user_refresh_status", Mode::Task, 7, {}},
    {"get_version", Mode::Inline, 1, {}},
    {"get_vpn_status", Mode::Task, 12, {}},
    {"get_window_state", Mode::Task, 2, {}},
    {"has_credentials", Mode::Task, 7, {}},
    {"import_settings", Mode::Task, 2, {{Text, "json", false}}},
    {"init_oss_config", Mode::Task, 5, {}},
    {"install_service", Mode::Task, 8, {}},
    {"invalidate_cache", Mode::Task, 7, {{Text, "key", false}}},
    {"is_browser_open", Mode::Task, 11, {{State, "", false}}},
    {"load_subscription", Mode::Task, 7, {}},
    {"log_frontend_message", Mode::Task, 4, {{Text, "level", false}, {Text, "message", false}}},
    {"login", Mode::Task, 7, {{Text, "email", false}, {Text, "password", false}}},
    {"logout", Mode::Task, 7, {}},
    {"open_browser", Mode::Task, 11, {{State, "", false}, {Text, "url", true}}},
    {"open_cache_dir", Mode::Task, 2, {}},
    {"open_config_dir", Mode::Task, 2, {}},
    {"open_external_url", Mode::Task, 11, {{Text, "url", false}}},
    {"open_log_dir", Mode::Task, 2, {}},
    {"patch_settings", Mode::Task, 2, {{Record, "patch", false, "SettingsPatch"}}},
    {"poll_pairing_result", Mode::Task, 12, {}},
    {"preload_user_data", Mode::Task, 7, {}},
    {"redeem_gift_card", Mode::Task, 7, {{Text, "code", false}}},
    {"refresh_user_info", Mode::Task, 7, {}},
    {"register", Mode::Task, 7, {{Text, "email", false}, {Text, "password", false}, {Text, "emailCode", false}, {Text, "inviteCode", true}}},
    {"reload_config", Mode::Task, 3, {}},
    {"request_battery_optimization_exemption", Mode::Task, 12, {}},
    {"reset_custom_rules", Mode::Task, 4, {}},
    {"reset_password", Mode::Task, 7, {{Text, "email", false}, {Text, "password", false}, {Text, "emailCode", false}}},
    {"reset_settings", Mode::Task, 2, {}},
    {"restart_core", Mode::Task, 3, {{State, "", false}}},
    {"save_custom_rules", Mode::Task, 4, {{Record, "rules", false, "CustomRules"}}},
    {"save_order", Mode::Task, 7, {{I32, "planId", false}, {Text, "period", false}, {Text, "couponCode", true}}},
    {"save_settings", Mode::Task, 2, {{Record, "settings", false, "UserSettings"}}},
    {"save_window_state", Mode::Task, 2, {{Record, "state", false, "WindowState"}}},
    {"scan_for_tv", Mode::Task, 12, {{U64, "timeoutMs", true}}},
    {"select_proxy", Mode::Task, 4, {{Text, "group", false}, {Text, "proxy", false}}},
    {"send_email_verify", Mode::Task, 7, {{Text, "email", false}}},
    {"set_allowed_apps", Mode::Task, 12, {{TextList, "apps", false}}},
    {"set_auto_launch", Mode::Task, 8, {{Bool, "enabled", false}}},
    {"set_disallowed_apps", Mode::Task, 12, {{TextList, "apps", false}}},
    {"set_on_demand_enabled", Mode::Task, 12, {{Bool, "enabled", false}}},
    {"set_on_demand_rules", Mode::Task, 12, {{Record, "config", false, "OnDemandConfig"}}},
    {"set_per_app_proxy_config", Mode::Task, 12, {{Record, "config", false, "PerAppProxyConfig"}}},
    {"set_proxy_mode", Mode::Task, 4, {{Text, "mode", false}}},
    {"set_proxy_mode_android", Mode::Task, 4, {{Text, "mode", false}}},
    {"start_all_events", Mode::Task, 4, {}},
    {"start_core", Mode::Task, 3, {{State, "", false}}},
    {"start_notification_events", Mode::Task, 4, {}},
    {"start_pairing_service", Mode::Task, 12, {}},
    {"start_service", Mode::Task, 8, {}},
    {"start_status_events", Mode::Task, 4, {}},
    {"start_traffic_events", Mode::Task, 4, {}},
    {"start_user_refresh", Mode::Task, 7, {}},
    {"start_vpn_service", Mode::Task, 12, {{State, "", false}}},
    {"stop_all_events", Mode::Task, 4, {}},
    {"stop_core", Mode::Task, 3, {{State, "", false}}},
    {"stop_notification_events", Mode::Task, 4, {}},
    {"stop_pairing_service", Mode::Task, 12, {}},
    {"stop_service", Mode::Task, 8, {}},
    {"stop_status_events", Mode::Task, 4, {}},
    {"stop_traffic_events", Mode::Task, 4, {}},
    {"stop_vpn_service", Mode::Task, 12, {{State, "", false}}},
    {"test_all_delay", Mode::Task, 4, {{Text, "group", true}, {Text, "url", true}, {U32, "timeout", true}}},
    {"test_delay", Mode::Task, 4, {{Text, "name", false}, {Text, "url", true}, {U32, "timeout", true}}},
    {"test_group_delay", Mode::Task, 4, {{Text, "group", false}, {Text, "url", true}, {U32, "timeout", true}}},
    {"toggle_allow_lan", Mode::Task, 8, {{Bool, "enable", false}}},
    {"toggle_tun_mode", Mode::Task, 8, {{Bool, "enable", false}}},
    {"uninstall_service", Mode::Task, 8, {}},
    {"update_browser_config", Mode::Task, 11, {{State, "", false}, {Record, "config", false, "BrowserConfig"}}},
    {"update_browser_proxy_port", Mode::Task, 11, {{State, "", false}, {U16, "port", false}}},
    {"validate_config", Mode::Task, 3, {}},
    {"verify_proxy_ready", Mode::Task, 10, {{U64, "timeoutMs", true}}},
    {"wait_api_ready", Mode::Task, 3, {{U64, "timeoutMs", true}}},
}};
// clang-format on

static_assert(sorted_and_unique(kCommandSpecsData), "the command table must be sorted by name");

const std::array<CommandSpec, kCommandCount> kCommandSpecs = kCommandSpecsData;

std::optional<std::size_t> find_command(std::string_view name) noexcept {
  auto it =
      std::lower_bound(kCommandSpecs.begin(), kCommandSpecs.end(), name,
                       [](const CommandSpec& row, std::string_view n) { return row.name < n; });
  if (it == kCommandSpecs.end() || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - kCommandSpecs.begin());
}

std::string not_built_text(std::string_view command) {
  return fmt::format("{}: not built yet", command);
}

CommandTable::CommandTable() : bodies_(kCommandCount), bound_(kCommandCount, false) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const CommandSpec& row = kCommandSpecs[i];
    bodies_[i] = [&row](const Payload& payload, CallEnv& env) {
      for (const ParamSpec& p : row.params.view()) {
        std::string error = check_arg(payload, p, env.command);
        if (!error.empty()) return Outcome::failure(Json(std::move(error)));
      }
      return Outcome::failure(
          Json(px::serialize_app_error(px::AppError::e3003(not_built_text(row.name)))));
    };
  }
}

const Body& CommandTable::body(std::size_t index) const {
  return bodies_.at(index);
}

std::size_t CommandTable::bound_count() const {
  return static_cast<std::size_t>(std::count(bound_.begin(), bound_.end(), true));
}

std::size_t CommandTable::index_or_throw(std::string_view command) const {
  auto i = find_command(command);
  if (!i) throw std::logic_error(fmt::format("no command named {}", command));
  if (bound_[*i]) throw std::logic_error(fmt::format("{} is bound twice", command));
  return *i;
}

void CommandTable::set_body(std::size_t index, Body body) {
  bodies_[index] = std::move(body);
  bound_[index] = true;
}

CommandTable build_command_table() {
  CommandTable table;
  commands::register_app_commands(table);
  commands::register_directory_commands(table);
  commands::register_settings_commands(table);
  commands::register_core_commands(table);
  commands::register_proxy_commands(table);
  commands::register_delay_commands(table);
  commands::register_connection_commands(table);
  commands::register_proxy_mode_commands(table);
  commands::register_rules_commands(table);
  commands::register_rules_list_commands(table);
  commands::register_country_commands(table);
  commands::register_oss_commands(table);
  commands::register_auth_commands(table);
  commands::register_event_commands(table);
  commands::register_system_proxy_commands(table);
  return table;
}

}  // namespace pexora::app
