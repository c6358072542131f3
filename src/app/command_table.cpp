// The command table: every row as constant data, the lookup by name, and the
// binding of the bodies area by area.
#include "app/command_table.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>


namespace pexora::app {
namespace {

using enum ArgKind;

// Compares each name with the one before it. The strict less-than rejects duplicates as well as
// wrong order, because two equal names are not less than each other. Order is by character code,
// not by dictionary: '_' comes before the lower-case letters, so "log_frontend_message" stands
// before "login". It is constexpr so that the static_assert below the table can run it, and a
// misplaced row then stops the build instead of making find_command miss commands.
constexpr bool sorted_and_unique(const std::array<CommandSpec, kCommandCount>& table) {
  // Starts at 1 because each step looks back one row; a table of one row or none would count as
  // sorted.
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!(table[i - 1].name < table[i].name)) return false;
  }
  return true;
}

}  // namespace

// clang-format off
constexpr std::array<CommandSpec, kCommandCount> kCommandSpecsData{{
    {"browser_execute_script", Mode::Task, Area::Browser, {{State, "", false}, {Text, "script", false}}},
    {"browser_get_url", Mode::Task, Area::Browser, {{State, "", false}}},
    {"browser_go_back", Mode::Task, Area::Browser, {{State, "", false}}},
    {"browser_go_forward", Mode::Task, Area::Browser, {{State, "", false}}},
    {"browser_navigate", Mode::Task, Area::Browser, {{State, "", false}, {Text, "url", false}}},
    {"browser_refresh", Mode::Task, Area::Browser, {{State, "", false}}},
    {"cancel_order", Mode::Task, Area::Account, {{Text, "tradeNo", false}}},
    {"check_app_update", Mode::Task, Area::Diagnostics, {{Text, "localVersion", false}, {Record, "versions", false, "BranticVersion"}}},
    {"check_browser_proxy", Mode::Task, Area::Browser, {{State, "", false}}},
    {"check_browser_ready", Mode::Task, Area::Browser, {{State, "", false}}},
    {"check_core_alive", Mode::Task, Area::Core, {}},
    {"check_coupon", Mode::Task, Area::Account, {{I32, "planId", false}, {Text, "code", false}}},
    {"check_proxy", Mode::Task, Area::Browser, {{Text, "host", false}, {U16, "port", false}}},
    {"check_session", Mode::Task, Area::Auth, {}},
    {"check_subscription_exists", Mode::Task, Area::Auth, {}},
    {"checkout_order", Mode::Task, Area::Account, {{Text, "tradeNo", false}, {I32, "method", false}}},
    {"clear_browser_session", Mode::Task, Area::Browser, {{State, "", false}, {TextList, "dataTypes", true}}},
    {"clear_browser_session_history", Mode::Task, Area::Browser, {{State, "", false}}},
    {"clear_ip_cache", Mode::Task, Area::Diagnostics, {}},
    {"clear_oss_cache", Mode::Task, Area::Config, {}},
    {"close_all_connections", Mode::Task, Area::Connection, {}},
    {"close_browser", Mode::Task, Area::Browser, {{State, "", false}, {Bool, "clearSession", true}}},
    {"close_connection", Mode::Task, Area::Connection, {{Text, "id", false}}},
    {"close_connections_by_host", Mode::Task, Area::Connection, {{Text, "host", false}}},
    {"configure_status_events", Mode::Task, Area::Events, {{U64, "intervalMs", true}, {Text, "apiBaseUrl", true}, {Text, "apiSecret", true}}},
    {"configure_traffic_events", Mode::Task, Area::Events, {{U64, "intervalMs", true}, {Text, "apiBaseUrl", true}, {Text, "apiSecret", true}}},
    {"copy_recent_logs", Mode::Task, Area::Diagnostics, {{U64, "maxLines", true}}},
    {"decrypt_diagnostic_file", Mode::Task, Area::Diagnostics, {{Text, "filePath", false}, {Text, "password", false}, {Text, "outputPath", true}}},
    {"delete_subscription_file", Mode::Task, Area::Auth, {}},
    {"disable_system_proxy", Mode::Task, Area::System, {}},
    {"disable_tun_mode", Mode::Task, Area::System, {}},
    {"dump_connections_debug", Mode::Task, Area::Connection, {}},
    {"emit_log", Mode::Task, Area::Events, {{Text, "level", false}, {Text, "message", false}}},
    {"emit_traffic_once", Mode::Task, Area::Events, {}},
    {"enable_system_proxy", Mode::Task, Area::System, {}},
    {"enable_tun_mode", Mode::Task, Area::System, {}},
    {"export_diagnostic_archive", Mode::Task, Area::Diagnostics, {{Record, "options", false, "DiagnosticExportOptions"}}},
    {"export_diagnostic_logs", Mode::Task, Area::Diagnostics, {}},
    {"export_settings", Mode::Task, Area::Config, {}},
    {"fetch_and_save_subscription", Mode::Task, Area::Auth, {}},
    {"fetch_orders", Mode::Task, Area::Account, {}},
    {"fetch_plans", Mode::Task, Area::Account, {}},
    {"force_reload_config", Mode::Task, Area::Core, {}},
    {"generate_invite_code", Mode::Task, Area::Account, {}},
    {"get_app_paths", Mode::Task, Area::Config, {}},
    {"get_auth_right_ui_variant", Mode::Inline, Area::App, {}},
    {"get_auto_launch", Mode::Task, Area::System, {{State, "", false}}},
    {"get_battery_status", Mode::Task, Area::Mobile, {}},
    {"get_browser_config", Mode::Task, Area::Browser, {{State, "", false}}},
    {"get_browser_not_open_error", Mode::Task, Area::Browser, {}},
    {"get_browser_session", Mode::Task, Area::Browser, {{State, "", false}}},
    {"get_browser_session_history", Mode::Task, Area::Browser, {{State, "", false}}},
    {"get_browser_status", Mode::Task, Area::Browser, {{State, "", false}}},
    {"get_config_content", Mode::Task, Area::Mobile, {}},
    {"get_connection_stats", Mode::Task, Area::Connection, {}},
    {"get_connection_status", Mode::Task, Area::App, {{State, "", false}}},
    {"get_connections", Mode::Task, Area::Connection, {}},
    {"get_connections_by_host", Mode::Task, Area::Connection, {{Text, "host", false}}},
    {"get_connections_by_proxy", Mode::Task, Area::Connection, {{Text, "proxy", false}}},
    {"get_connections_by_rule", Mode::Task, Area::Connection, {{Text, "rule", false}}},
    {"get_core_status", Mode::Task, Area::Core, {}},
    {"get_core_version", Mode::Task, Area::Core, {}},
    {"get_current_api_url", Mode::Task, Area::Auth, {}},
    {"get_current_config_info", Mode::Task, Area::Config, {}},
    {"get_custom_rules", Mode::Task, Area::Config, {}},
    {"get_diagnostic_info", Mode::Task, Area::Diagnostics, {}},
    {"get_event_names", Mode::Inline, Area::App, {}},
    {"get_fastest_node", Mode::Task, Area::Core, {}},
    {"get_group_proxies", Mode::Task, Area::Proxy, {{Text, "group", false}}},
    {"get_installed_apps", Mode::Task, Area::Mobile, {{Bool, "includeSystem", true}}},
    {"get_invite_info", Mode::Task, Area::Account, {}},
    {"get_local_ip", Mode::Task, Area::System, {}},
    {"get_mobile_platform_info", Mode::Task, Area::Mobile, {}},
    {"get_nodes_grouped_by_country", Mode::Task, Area::Config, {}},
    {"get_notices", Mode::Task, Area::Account, {}},
    {"get_on_demand_rules", Mode::Task, Area::Mobile, {}},
    {"get_order_detail", Mode::Task, Area::Account, {{Text, "tradeNo", false}}},
    {"get_oss_config", Mode::Task, Area::Config, {}},
    {"get_pairing_status", Mode::Task, Area::Mobile, {}},
    {"get_payment_methods", Mode::Task, Area::Account, {}},
    {"get_per_app_proxy_config", Mode::Task, Area::Mobile, {}},
    {"get_platform_info", Mode::Task, Area::Diagnostics, {}},
    {"get_proxies", Mode::Task, Area::Proxy, {}},
    {"get_proxy", Mode::Task, Area::Proxy, {{Text, "name", false}}},
    {"get_proxy_groups", Mode::Task, Area::Proxy, {}},
    {"get_proxy_ip", Mode::Task, Area::Diagnostics, {}},
    {"get_proxy_mode", Mode::Task, Area::System, {}},
    {"get_proxy_status", Mode::Task, Area::System, {}},
    {"get_proxy_unavailable_error", Mode::Task, Area::Browser, {{Text, "details", true}}},
    {"get_real_ip", Mode::Task, Area::Diagnostics, {}},
    {"get_rule_stats", Mode::Task, Area::Config, {}},
    {"get_rules", Mode::Task, Area::Proxy, {}},
    {"get_service_status", Mode::Task, Area::System, {}},
    {"get_settings", Mode::Task, Area::Config, {}},
    {"get_status_events_status", Mode::Task, Area::Events, {}},
    {"get_subscription_path", Mode::Task, Area::Auth, {}},
    {"get_system_info", Mode::Task, Area::Diagnostics, {}},
    {"get_traffic_events_status", Mode::Task, Area::Events, {}},
    {"get_traffic_log", Mode::Task, Area::Account, {}},
    {"get_traffic_stats", Mode::Task, Area::App, {{State, "", false}}},
    {"get_tun_status", Mode::Task, Area::System, {}},
    {"get_user_info", Mode::Task, Area::Auth, {}},
    {"get_user_refresh_status", Mode::Task, Area::Auth, {}},
    {"get_version", Mode::Inline, Area::App, {}},
    {"get_vpn_status", Mode::Task, Area::Mobile, {}},
    {"get_window_state", Mode::Task, Area::Config, {}},
    {"has_credentials", Mode::Task, Area::Auth, {}},
    {"import_settings", Mode::Task, Area::Config, {{Text, "json", false}}},
    {"init_oss_config", Mode::Task, Area::Config, {}},
    {"install_service", Mode::Task, Area::System, {}},
    {"invalidate_cache", Mode::Task, Area::Account, {{Text, "key", false}}},
    {"is_browser_open", Mode::Task, Area::Browser, {{State, "", false}}},
    {"load_subscription", Mode::Task, Area::Auth, {}},
    {"log_frontend_message", Mode::Task, Area::Events, {{Text, "level", false}, {Text, "message", false}}},
    {"login", Mode::Task, Area::Auth, {{Text, "email", false}, {Text, "password", false}}},
    {"logout", Mode::Task, Area::Auth, {}},
    {"open_browser", Mode::Task, Area::Browser, {{State, "", false}, {Text, "url", true}}},
    {"open_cache_dir", Mode::Task, Area::Config, {}},
    {"open_config_dir", Mode::Task, Area::Config, {}},
    {"open_external_url", Mode::Task, Area::Browser, {{Text, "url", false}}},
    {"open_log_dir", Mode::Task, Area::Config, {}},
    {"patch_settings", Mode::Task, Area::Config, {{Record, "patch", false, "SettingsPatch"}}},
    {"poll_pairing_result", Mode::Task, Area::Mobile, {}},
    {"preload_user_data", Mode::Task, Area::Auth, {}},
    {"redeem_gift_card", Mode::Task, Area::Account, {{Text, "code", false}}},
    {"refresh_user_info", Mode::Task, Area::Auth, {}},
    {"register", Mode::Task, Area::Auth, {{Text, "email", false}, {Text, "password", false}, {Text, "emailCode", false}, {Text, "inviteCode", true}}},
    {"reload_config", Mode::Task, Area::Core, {}},
    {"request_battery_optimization_exemption", Mode::Task, Area::Mobile, {}},
    {"reset_custom_rules", Mode::Task, Area::Config, {}},
    {"reset_password", Mode::Task, Area::Auth, {{Text, "email", false}, {Text, "password", false}, {Text, "emailCode", false}}},
    {"reset_settings", Mode::Task, Area::Config, {}},
    {"restart_core", Mode::Task, Area::Core, {{State, "", false}}},
    {"save_custom_rules", Mode::Task, Area::Config, {{Record, "rules", false, "CustomRules"}}},
    {"save_order", Mode::Task, Area::Account, {{I32, "planId", false}, {Text, "period", false}, {Text, "couponCode", true}}},
    {"save_settings", Mode::Task, Area::Config, {{Record, "settings", false, "UserSettings"}}},
    {"save_window_state", Mode::Task, Area::Config, {{Record, "state", false, "WindowState"}}},
    {"scan_for_tv", Mode::Task, Area::Mobile, {{U64, "timeoutMs", true}}, Lane::Waits},
    {"select_proxy", Mode::Task, Area::Proxy, {{Text, "group", false}, {Text, "proxy", false}}},
    {"send_email_verify", Mode::Task, Area::Auth, {{Text, "email", false}}},
    {"set_allowed_apps", Mode::Task, Area::Mobile, {{TextList, "apps", false}}},
    {"set_auto_launch", Mode::Task, Area::System, {{Bool, "enabled", false}}},
    {"set_disallowed_apps", Mode::Task, Area::Mobile, {{TextList, "apps", false}}},
    {"set_on_demand_enabled", Mode::Task, Area::Mobile, {{Bool, "enabled", false}}},
    {"set_on_demand_rules", Mode::Task, Area::Mobile, {{Record, "config", false, "OnDemandConfig"}}},
    {"set_per_app_proxy_config", Mode::Task, Area::Mobile, {{Record, "config", false, "PerAppProxyConfig"}}},
    {"set_proxy_mode", Mode::Task, Area::System, {{Text, "mode", false}}},
    {"set_proxy_mode_android", Mode::Task, Area::System, {{Text, "mode", false}}},
    {"start_all_events", Mode::Task, Area::Events, {}},
    {"start_core", Mode::Task, Area::Core, {{State, "", false}}},
    {"start_notification_events", Mode::Task, Area::Events, {}},
    {"start_pairing_service", Mode::Task, Area::Mobile, {}},
    {"start_service", Mode::Task, Area::System, {}},
    {"start_status_events", Mode::Task, Area::Events, {}},
    {"start_traffic_events", Mode::Task, Area::Events, {}},
    {"start_user_refresh", Mode::Task, Area::Auth, {}},
    {"start_vpn_service", Mode::Task, Area::Mobile, {{State, "", false}}},
    {"stop_all_events", Mode::Task, Area::Events, {}},
    {"stop_core", Mode::Task, Area::Core, {{State, "", false}}},
    {"stop_notification_events", Mode::Task, Area::Events, {}},
    {"stop_pairing_service", Mode::Task, Area::Mobile, {}},
    {"stop_service", Mode::Task, Area::System, {}},
    {"stop_status_events", Mode::Task, Area::Events, {}},
    {"stop_traffic_events", Mode::Task, Area::Events, {}},
    {"stop_vpn_service", Mode::Task, Area::Mobile, {{State, "", false}}},
    {"test_all_delay", Mode::Task, Area::Proxy, {{Text, "group", true}, {Text, "url", true}, {U32, "timeout", true}}, Lane::Waits},
    {"test_delay", Mode::Task, Area::Proxy, {{Text, "name", false}, {Text, "url", true}, {U32, "timeout", true}}},
    {"test_group_delay", Mode::Task, Area::Proxy, {{Text, "group", false}, {Text, "url", true}, {U32, "timeout", true}}},
    {"toggle_allow_lan", Mode::Task, Area::System, {{Bool, "enable", false}}},
    {"toggle_tun_mode", Mode::Task, Area::System, {{Bool, "enable", false}}},
    {"uninstall_service", Mode::Task, Area::System, {}},
    {"update_browser_config", Mode::Task, Area::Browser, {{State, "", false}, {Record, "config", false, "BrowserConfig"}}},
    {"update_browser_proxy_port", Mode::Task, Area::Browser, {{State, "", false}, {U16, "port", false}}},
    {"validate_config", Mode::Task, Area::Core, {}},
    {"verify_proxy_ready", Mode::Task, Area::Diagnostics, {{U64, "timeoutMs", true}}, Lane::Waits},
    {"wait_api_ready", Mode::Task, Area::Core, {{U64, "timeoutMs", true}}, Lane::Waits},
}};
// clang-format on

static_assert(sorted_and_unique(kCommandSpecsData), "the command table must be sorted by name");

// The lookup and the binding code read this array. Its initialiser is a constant, so it is filled
// before any dynamic initialisation runs, and a static object built at startup can already search
// it. Names and keys are views of string literals and stay valid for the whole run.
const std::array<CommandSpec, kCommandCount> kCommandSpecs = kCommandSpecsData;

// Binary search by exact, case-sensitive name. It is only correct while the table is sorted, which
// the static_assert above guarantees. An unknown name is an ordinary result here, not an error;
// index_or_throw is the variant that treats it as one.
std::optional<std::size_t> find_command(std::string_view name) noexcept {
  // Yields the first row whose name is not less than the one sought, which is either the match or
  // the place where it would stand. The comparison takes a row on the left and a bare name on the
  // right, so no CommandSpec has to be built for the search.
  auto it =
      std::lower_bound(kCommandSpecs.begin(), kCommandSpecs.end(), name,
                       [](const CommandSpec& row, std::string_view n) { return row.name < n; });
  // The end test must come first, since a name sorting after the last row leaves nothing to
  // dereference. The name test catches near misses: "get_prox" lands on "get_proxies" and is
  // refused, and an empty name lands on the first row and is refused too.
  if (it == kCommandSpecs.end() || it->name != name) return std::nullopt;
  // The position is the command's identity from here on: the same index selects its row in
  // kCommandSpecs, its body in bodies_ and its flag in bound_.
  return static_cast<std::size_t>(it - kCommandSpecs.begin());
}

std::string_view area_name(Area area) noexcept {
  // There is no default label, so a compiler that checks enum switches can warn when a new Area
  // has no name here. The texts are literals, so the returned view never dangles.
  switch (area) {
    case Area::Account:
      return "account";
    case Area::App:
      return "app";
    case Area::Auth:
      return "auth";
    case Area::Browser:
      return "browser";
    case Area::Config:
      return "config";
    case Area::Connection:
      return "connection";
    case Area::Core:
      return "core";
    case Area::Diagnostics:
      return "diagnostics";
    case Area::Events:
      return "events";
    case Area::Mobile:
      return "mobile";
    case Area::Proxy:
      return "proxy";
    case Area::System:
      return "system";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer; the
  // function then still returns a usable text for a message.
  return "unknown";
}

std::string not_built_text(std::string_view command) {
  return fmt::format("{}: not built yet", command);
}

CommandTable::CommandTable() : bodies_(kCommandCount), bound_(kCommandCount, false) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const CommandSpec& row = kCommandSpecs[i];
    // The reference to the row may be kept in the stored function because kCommandSpecs lives as
    // long as the program; a reference to a local copy of the row would dangle once this loop
    // moves on.
    bodies_[i] = [&row](const Payload& payload, CallEnv& env) {
      for (const ParamSpec& p : row.params.view()) {
        // Arguments are checked in table order and the first bad one ends the call, just as for a
        // bound body. A check_coupon call with no planId is thus answered "invalid args `planId`
        // for command `check_coupon`: command check_coupon missing required key planId", whether
        // or not code was given. State parameters pass without a look at the payload.
        std::string error = check_arg(payload, p, env.command);
        // An argument error goes through Rejection and so reaches the page as plain text, unlike
        // the error record made below.
        if (!error.empty()) return Outcome::failure(to_rejection(Rejection(std::move(error))));
      }
      // Even a call with good arguments fails, so an unbound command is never mistaken for one
      // that ran and returned nothing. The text names the command, for example "login: not built
      // yet".
      return Outcome::failure(to_rejection(px::AppError::e3003(not_built_text(row.name))));
    };
  }
}

const Body& CommandTable::body(std::size_t index) const {
  return bodies_.at(index);
}

// Counts the flags rather than the bodies, because the constructor leaves no body empty and a test
// for an empty function would find every row bound.
std::size_t CommandTable::bound_count() const {
  return static_cast<std::size_t>(std::count(bound_.begin(), bound_.end(), true));
}

// Gathers all unbound names before throwing, so one run shows everything that is left to bind, in
// table order. With only login and logout unbound the message is "commands without a body: login,
// logout". It makes sense only after all areas have registered; called earlier, it throws for rows
// whose turn has not come.
void CommandTable::require_all_bound() const {
  std::string missing;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (bound_[i]) continue;
    // The separator goes in front of each name but the first, which leaves no trailing comma. An
    // empty string also serves below as the sign that nothing is missing.
    if (!missing.empty()) missing += ", ";
    missing += kCommandSpecs[i].name;
  }
  if (!missing.empty()) throw std::logic_error(fmt::format("commands without a body: {}", missing));
}

// Checks that a body may be bound to this command by this area and returns its row. A failure is a
// mistake in the program rather than bad input, hence std::logic_error. It changes nothing: the
// row counts as bound only once set_body has been called with the index.
std::size_t CommandTable::index_or_throw(std::string_view command, Area area) const {
  auto i = find_command(command);
  if (!i) throw std::logic_error(fmt::format("no command named {}", command));
  // Keeps each command in the area its row names. Binding login from the account area, for
  // example, throws "login belongs to the auth area, not to account".
  if (kCommandSpecs[*i].area != area) {
    throw std::logic_error(fmt::format("{} belongs to the {} area, not to {}", command,
                                       area_name(kCommandSpecs[*i].area), area_name(area)));
  }
  // Without this check a second binding would silently replace the first, and which body ran would
  // depend on the order in which the areas register.
  if (bound_[*i]) throw std::logic_error(fmt::format("{} is bound twice", command));
  return *i;
}

// The index is used unchecked, unlike in body(), so it has to come from index_or_throw, which also
// makes sure that the row is still free.
void CommandTable::set_body(std::size_t index, Body body) {
  bodies_[index] = std::move(body);
  // bound_count, require_all_bound and the check for double binding read this flag and not the
  // body; a row left unflagged would be reported as missing although its body works.
  bound_[index] = true;
}

}  // namespace pexora::app
