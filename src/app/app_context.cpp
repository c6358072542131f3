/*
 * Turns the command tables below into the list of shell commands the page may call, and assembles
 * the application's built-in settings around it. The tables become one sorted list of keys on
 * first use; after that the list is only read, and each FrontendCapability holds views into it and
 * answers by binary search. Its check method joins that lookup with the window label and the
 * page's origin, while the scope for opened URLs is a separate test. The settings can be built in
 * the calling thread or on a thread with a stack of fixed size.
 */
#include "app/app_context.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/threads.h"
#include "px/utils/text.h"
#include "px/utils/url.h"

namespace pexora::app {
namespace {

// Commands granted per plugin; every key is "plugin:" + plugin + "|" + name.
struct PluginGrant {
  // Goes into the key unchanged, between "plugin:" and "|", so it has to be spelled as callers
  // write it, hyphens included.
  std::string_view plugin;
  // Borrowed, not owned: the span points at one of the constant arrays below, which have static
  // storage.
  std::span<const std::string_view> commands;
};

// The size is written out by hand in each of these tables. Too small a number does not compile,
// but too large a one fills the rest with empty names, and each of those would become a key that
// ends in "|". Change the number together with the entries.
constexpr std::array<std::string_view, 7> kApp{
    "bundle_type",     "identifier",    "name",   "register_listener",
    "remove_listener", "shell_version", "version"};
constexpr std::array<std::string_view, 1> kDeepLink{"get_current"};
constexpr std::array<std::string_view, 5> kDialog{"ask", "confirm", "message", "open", "save"};
constexpr std::array<std::string_view, 4> kEvent{"emit", "emit_to", "listen", "unlisten"};
// Names are matched whole, so a name that begins another one does not cover it: "read_text_file"
// and "read_text_file_lines" are two grants, and each has to be listed.
constexpr std::array<std::string_view, 24> kFs{"copy_file",
                                               "create",
                                               "exists",
                                               "fstat",
                                               "ftruncate",
                                               "lstat",
                                               "mkdir",
                                               "open",
                                               "read",
                                               "read_dir",
                                               "read_file",
                                               "read_text_file",
                                               "read_text_file_lines",
                                               "read_text_file_lines_next",
                                               "remove",
                                               "rename",
                                               "seek",
                                               "stat",
                                               "truncate",
                                               "unwatch",
                                               "watch",
                                               "write",
                                               "write_file",
                                               "write_text_file"};
constexpr std::array<std::string_view, 5> kImage{"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenu{"append",
                                                 "create_default",
                                                 "get",
                                                 "insert",
                                                 "is_checked",
                                                 "is_enabled",
                                                 "items",
                                                 "new",
                                                 "popup",
                                                 "prepend",
                                                 "remove",
                                                 "remove_at",
                                                 "set_accelerator",
                                                 "set_as_app_menu",
                                                 "set_as_help_menu_for_nsapp",
                                                 "set_as_window_menu",
                                                 "set_as_windows_menu_for_nsapp",
                                                 "set_checked",
                                                 "set_enabled",
                                                 "set_icon",
                                                 "set_text",
                                                 "text"};
// A name may occur under several plugins. "register_listener" is also in the app table, but the
// keys "plugin:app|register_listener" and "plugin:notification|register_listener" differ, so
// removing one leaves the other granted.
constexpr std::array<std::string_view, 16> kNotification{"batch",
                                                         "cancel",
                                                         "check_permissions",
                                                         "create_channel",
                                                         "delete_channel",
                                                         "get_active",
                                                         "get_pending",
                                                         "is_permission_granted",
                                                         "list_channels",
                                                         "notify",
                                                         "permission_state",
                                                         "register_action_types",
                                                         "register_listener",
                                                         "remove_active",
                                                         "request_permission",
                                                         "show"};
// The grant for "open_url" covers the command name only; which URLs fit its scope is answered
// separately by opener_url_allowed.
constexpr std::array<std::string_view, 2> kOpener{"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 8> kPath{
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 2> kProcess{"exit", "restart"};
constexpr std::array<std::string_view, 1> kResources{"close"};
constexpr std::array<std::string_view, 3> kShare{"get_shared_files", "get_shared_files_path",
                                                 "share_file"};
constexpr std::array<std::string_view, 11> kTray{"get_by_id",
                                                 "new",
                                                 "remove_by_id",
                                                 "set_icon",
                                                 "set_icon_as_template",
                                                 "set_menu",
                                                 "set_show_menu_on_left_click",
                                                 "set_temp_dir_path",
                                                 "set_title",
                                                 "set_tooltip",
                                                 "set_visible"};
// The vpn plugin compares command names exactly, so the mixed case here matters: a name spelled
// differently would be granted under a key the plugin does not match. The order is alphabetical
// and independent of the plugin's own command order.
constexpr std::array<std::string_view, 30> kVpn{"checkBatteryOptimization",
                                                "checkNotificationPermission",
                                                "checkVpnPermission",
                                                "getAccessControlSettings",
                                                "getConnections",
                                                "getInstalledApps",
                                                "getPlatformInfo",
                                                "getProxiesInfo",
                                                "getProxyMode",
                                                "getServiceSettings",
                                                "getTrafficStats",
                                                "getVpnStatus",
                                                "initCore",
                                                "openFileInExplorer",
                                                "openNotificationSettings",
                                                "reloadConfig",
                                                "requestBatteryOptimization",
                                                "requestVpnPermission",
                                                "setAccessControlMode",
                                                "setAccessControlPackages",
                                                "setConfig",
                                                "setProxyMode",
                                                "shareFile",
                                                "startVpn",
                                                "stopVpn",
                                                "testAllNodesDelay",
                                                "testNodeDelay",
                                                "toggleVpn",
                                                "updateServiceSettings",
                                                "waitForNetworkPermission"};
constexpr std::array<std::string_view, 5> kWebview{"get_all_webviews", "internal_toggle_devtools",
                                                   "set_webview_zoom", "webview_position",
                                                   "webview_size"};
constexpr std::array<std::string_view, 31> kWindow{"available_monitors",
                                                   "close",
                                                   "current_monitor",
                                                   "cursor_position",
                                                   "get_all_windows",
                                                   "inner_position",
                                                   "inner_size",
                                                   "internal_toggle_maximize",
                                                   "is_always_on_top",
                                                   "is_closable",
                                                   "is_decorated",
                                                   "is_enabled",
                                                   "is_focused",
                                                   "is_fullscreen",
                                                   "is_maximizable",
                                                   "is_maximized",
                                                   "is_minimizable",
                                                   "is_minimized",
                                                   "is_resizable",
                                                   "is_visible",
                                                   "minimize",
                                                   "monitor_from_point",
                                                   "outer_position",
                                                   "outer_size",
                                                   "primary_monitor",
                                                   "scale_factor",
                                                   "set_size",
                                                   "start_dragging",
                                                   "theme",
                                                   "title",
                                                   "toggle_maximize"};

// A table takes effect only through its row here; an array without a row grants nothing. The 17
// rows hold 177 commands in total, which is the number of keys built from them.
constexpr std::array<PluginGrant, 17> kGrants{{
    {"app", kApp},
    {"deep-link", kDeepLink},
    {"dialog", kDialog},
    {"event", kEvent},
    {"fs", kFs},
    {"image", kImage},
    {"menu", kMenu},
    {"notification", kNotification},
    {"opener", kOpener},
    {"path", kPath},
    {"process", kProcess},
    {"resources", kResources},
    {"share", kShare},
    {"tray", kTray},
    {"vpn", kVpn},
    {"webview", kWebview},
    {"window", kWindow},
}};

// Keys live as long as the program; built once.
const std::vector<std::string>& granted_keys() {
  // A function-local static is initialised by the first caller, while other threads arriving at
  // the same time wait for it. No lock is needed afterwards, because the list is const.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& grant : kGrants) {
      for (auto command : grant.commands) {
        // The row for "deep-link" with "get_current" gives "plugin:deep-link|get_current".
        out.push_back(fmt::format("plugin:{}|{}", grant.plugin, command));
      }
    }
    // The binary search in grants needs this order. Sorting the finished keys keeps the lookup
    // right even when a new row or name is added out of alphabetical order above.
    std::sort(out.begin(), out.end());
    return out;
  }();
  // Returned by reference on purpose: the views held by each FrontendCapability point into these
  // strings, and a temporary copy would leave them dangling.
  return keys;
}

}  // namespace

FrontendCapability::FrontendCapability() {
  const auto& keys = granted_keys();
  // Copies views, not text, and keeps the sorted order. Copying or moving the capability is
  // therefore cheap and leaves the views valid, since the strings belong to the static list.
  granted_.assign(keys.begin(), keys.end());
}

// Expects the full key and compares it byte by byte. "plugin:window|minimize" is found, while
// "minimize" or "plugin:window|Minimize" is not, and an empty command gives false.
bool FrontendCapability::grants(std::string_view command) const {
  return std::binary_search(granted_.begin(), granted_.end(), command);
}

std::optional<std::string> FrontendCapability::check(std::string_view command,
                                                     std::string_view window_label,
                                                     bool local_origin) const {
  // All three conditions must hold. "plugin:window|minimize" from "main" with local content gives
  // no refusal; the same command from a window with another label, or from a page that is not
  // local, is refused. The text is the same whichever condition failed, so it does not tell the
  // caller the reason.
  if (grants(command) && window_label == "main" && local_origin) return std::nullopt;
  return refusal_text(command);
}

std::string FrontendCapability::refusal_text(std::string_view command) {
  // The command is an argument and not part of the format string, so braces in it appear as they
  // are.
  return fmt::format("Command {} not allowed by ACL", command);
}

bool FrontendCapability::opener_url_allowed(std::string_view url) {
  constexpr std::array<std::string_view, 4> kPrefixes{"mailto:", "tel:", "http://", "https://"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return url.starts_with(p); });
}

AppContext app_context() {
  // The values come from the default member initialisers in the header; the capability's
  // constructor adds the granted keys, building the shared list if this is its first use.
  return AppContext{};
}

AppContext build_app_context_on_thread() {
  AppContext result;
  // The stack size is 8 shifted left by 20 bits, 8388608 bytes. The lambda writes to a local of
  // this function through a reference, so this relies on the call returning only after the lambda
  // has finished.
  auto ran = platform::run_on_thread_with_stack(std::size_t{8} << 20,
                                                [&result] { result = app_context(); });
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
    // There is no fallback to building in the calling thread. The message is printed first because
    // abort ends the process without running destructors.
    std::abort();
  }
  return result;
}

std::string url_origin(std::string_view url) {
  const auto parts = px::split_url(url);
  // A URL that cannot be split, or one without an authority such as "mailto:someone", has no
  // origin and gives an empty string, so callers must treat empty as no match.
  if (!parts || !parts->authority) return {};
  return px::ascii_lower(*parts->scheme) + "://" + std::string(*parts->authority);
}

}  // namespace pexora::app
