#include "vpn-plugin/vpn_plugin.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/args.h"
#include "px/utils/log.h"
#include "px/utils/runtime.h"

namespace pexora::vpn_plugin {
namespace {

constexpr std::string_view kVpnPluginLog = "vpn_plugin";

using app::Json;
using app::Outcome;
using px::log::Level;

constexpr std::string_view kVpnRefusal = "E2002: VPN service only available on Android";
constexpr std::string_view kPerAppRefusal = "E2002: Per-app proxy only available on Android";

enum class ArgType : std::uint8_t { Text, OptionalText, OptionalInt, TextList, AnyValue };
struct Arg {
  std::string_view key;
  ArgType type = ArgType::Text;
};

struct Command {
  std::string_view name;
  std::vector<Arg> args;
  Level level;  // Off: no log record
  Outcome (*answer)();
};

// An object whose keys are written in ascending byte order, whatever the
// order they were given in.
Json key_sorted(std::vector<std::pair<std::string, Json>> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [key, value] : entries) out[key] = std::move(value);
  return out;
}

Outcome refuse(std::string_view text) {
  return Outcome::failure(Json(std::string(text)));
}

Outcome action_result(std::optional<std::string_view> message) {
  Json out{{"success", true}};
  if (message) out["message"] = std::string(*message);
  return Outcome::success(std::move(out));
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table{
      {"waitForNetworkPermission", {}, Level::Off, [] { return action_result(std::nullopt); }},
      {"startVpn", {}, Level::Info, [] { return refuse(kVpnRefusal); }},
      {"stopVpn", {}, Level::Info, [] { return refuse(kVpnRefusal); }},
      {"toggleVpn", {}, Level::Info, [] { return refuse(kVpnRefusal); }},
      {"getVpnStatus",
       {},
       Level::Debug,
       [] {
         return Outcome::success(Json{{"running", false},
                                      {"status", "unsupported"},
                                      {"uploadBytes", 0},
                                      {"downloadBytes", 0},
                                      {"lastError", "VPN not supported on this platform"}});
       }},
      {"checkVpnPermission", {}, Level::Debug, [] { return Outcome::success(Json(true)); }},
      {"requestVpnPermission",
       {},
       Level::Info,
       [] {
         return Outcome::success(Json{{"granted", true}, {"pending", false}});
       }},
      {"checkBatteryOptimization", {}, Level::Debug, [] { return Outcome::success(Json(true)); }},
      {"requestBatteryOptimization",
       {},
       Level::Info,
       [] { return action_result("Battery optimization not applicable on desktop"); }},
      {"getPlatformInfo",
       {},
       Level::Debug,
       [] {
         return Outcome::success(key_sorted({{"platformType", "desktop"},
                                             {"osName", "windows"},
                                             {"osVersion", "unknown"},
                                             {"isTablet", false},
                                             {"isTv", false}}));
       }},
      {"getInstalledApps",
       {},
       Level::Info,
       [] {
         return Outcome::success(key_sorted({{"apps", Json::array()}}));
       }},
      {"getAccessControlSettings",
       {},
       Level::Info,
       [] {
         return Outcome::success(key_sorted({{"packages", Json::array()}, {"mode", "accept_all"}}));
       }},
      {"setAccessControlMode",
       {{"mode", ArgType::Text}},
       Level::Info,
       [] { return refuse(kPerAppRefusal); }},
      {"setAccessControlPackages",
       {{"packages", ArgType::TextList}},
       Level::Info,
       [] { return refuse(kPerAppRefusal); }},
      {"getServiceSettings",
       {},
       Level::Info,
       [] {
         return Outcome::success(key_sorted({{"tunStackMode", "gvisor"},
                                             {"dynamicNotification", true},
                                             {"dnsHijacking", false},
                                             {"bypassPrivateNetwork", true},
                                             {"autoConnect", false},
                                             {"allowIpv6", false},
                                             {"allowBypass", true},
                                             {"accessControlPackages", Json::array()},
                                             {"accessControlMode", "accept_all"}}));
       }},
      {"updateServiceSettings",
       {{"settings", ArgType::AnyValue}},
       Level::Info,
       [] { return refuse("E2002: Service settings only available on Android"); }},
      {"getProxyMode",
       {},
       Level::Debug,
       [] {
         return Outcome::success(key_sorted({{"mode", "rule"}}));
       }},
      {"setProxyMode",
       {{"mode", ArgType::Text}},
       Level::Info,
       [] { return refuse("E2002: setProxyMode only available on Android"); }},
      {"setConfig",
       {{"content", ArgType::Text}},
       Level::Info,
       [] { return refuse("E2002: setConfig only available on Android"); }},
      {"checkNotificationPermission",
       {},
       Level::Debug,
       [] { return Outcome::success(Json(true)); }},
      {"openNotificationSettings",
       {},
       Level::Info,
       [] { return action_result("Notification settings not applicable on desktop"); }},
      {"testNodeDelay",
       {{"name", ArgType::Text}, {"url", ArgType::OptionalText}, {"timeout", ArgType::OptionalInt}},
       Level::Info,
       [] {
         return Outcome::success(key_sorted({{"name", ""}, {"delay", -1}}));
       }},
      {"testAllNodesDelay",
       {{"url", ArgType::OptionalText},
        {"timeout", ArgType::OptionalInt},
        {"concurrency", ArgType::OptionalInt}},
       Level::Info,
       [] {
         return Outcome::success(
             key_sorted({{"successCount", 0}, {"results", Json::array()}, {"failedCount", 0}}));
       }},
      // The proxies as a JSON text, as the phone's core hands them over.
      {"getProxiesInfo",
       {},
       Level::Info,
       [] {
         return Outcome::success(key_sorted({{"proxies", "[]"}}));
       }},
      {"initCore",
       {},
       Level::Info,
       [] {
         return Outcome::success(
             key_sorted({{"success", true}, {"message", "Desktop does not require initCore"}}));
       }},
      {"reloadConfig",
       {},
       Level::Info,
       [] {
         return Outcome::success(key_sorted({{"success", true}}));
       }},
      {"shareFile",
       {{"path", ArgType::Text}, {"title", ArgType::OptionalText}},
       Level::Info,
       [] { return refuse("E2002: Share file only available on Android"); }},
      {"openFileInExplorer",
       {{"path", ArgType::Text}},
       Level::Info,
       [] { return refuse("E2002: openFileInExplorer only available on Android"); }},
      {"getTrafficStats",
       {},
       Level::Debug,
       [] {
         return Outcome::success(key_sorted({{"upload", 0}, {"download", 0}}));
       }},
      {"getConnections",
       {},
       Level::Debug,
       [] {
         return Outcome::success(key_sorted({{"connections", Json::array()}}));
       }},
  };
  return table;
}

const Command* find(std::string_view name) {
  for (const Command& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The argument error of the first argument that cannot be read; empty when
// every one reads.
std::string check_args(const Command& command, const app::Payload& payload) {
  for (const Arg& arg : command.args) {
    const bool optional = arg.type == ArgType::OptionalText || arg.type == ArgType::OptionalInt;
    app::ArgKind kind = app::ArgKind::Text;
    if (arg.type == ArgType::OptionalInt) kind = app::ArgKind::I32;
    if (arg.type == ArgType::TextList) kind = app::ArgKind::TextList;
    if (arg.type == ArgType::AnyValue) {
      // Only its presence counts; null is present.
      const Json* body = std::get_if<Json>(&payload);
      if (body == nullptr) {
        return app::argument_error(arg.key, command.name,
                                   app::bytes_payload_reason(command.name, arg.key));
      }
      if (!body->is_object() || !body->contains(arg.key)) {
        return app::argument_error(arg.key, command.name,
                                   app::missing_key_reason(command.name, arg.key));
      }
      continue;
    }
    const app::ParamSpec spec(kind, arg.key, optional);
    app::Lookup found = app::lookup_arg(payload, spec, command.name);
    if (!found.error.empty()) return found.error;
    if (found.value == nullptr) continue;
    std::string reason;
    if (kind == app::ArgKind::Text) {
      if (auto r = app::read_text(*found.value); !r) reason = r.error();
    } else if (kind == app::ArgKind::I32) {
      if (auto r = app::read_i32(*found.value); !r) reason = r.error();
    } else {
      if (auto r = app::read_text_list(*found.value); !r) reason = r.error();
    }
    if (!reason.empty()) return app::argument_error(arg.key, command.name, reason);
  }
  return {};
}

void send_answer(app::Resolver& resolver, Outcome outcome) {
  if (outcome.ok) {
    resolver.reply(outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    resolver.reject(std::move(outcome.value));
  }
}

}  // namespace

const std::array<std::string_view, 30> kCommandNames{
    "waitForNetworkPermission",
    "startVpn",
    "stopVpn",
    "toggleVpn",
    "getVpnStatus",
    "checkVpnPermission",
    "requestVpnPermission",
    "checkBatteryOptimization",
    "requestBatteryOptimization",
    "getPlatformInfo",
    "getInstalledApps",
    "getAccessControlSettings",
    "setAccessControlMode",
    "setAccessControlPackages",
    "getServiceSettings",
    "updateServiceSettings",
    "getProxyMode",
    "setProxyMode",
    "setConfig",
    "checkNotificationPermission",
    "openNotificationSettings",
    "testNodeDelay",
    "testAllNodesDelay",
    "getProxiesInfo",
    "initCore",
    "reloadConfig",
    "shareFile",
    "openFileInExplorer",
    "getTrafficStats",
    "getConnections",
};

const PermissionManifest& permission_manifest() {
  static const PermissionManifest manifest = [] {
    PermissionManifest m;
    for (std::string_view command : kCommandNames) {
      const std::string name(command);
      m.permissions.push_back(Permission{"allow-" + name, {name}, {}});
      m.permissions.push_back(Permission{"deny-" + name, {}, {name}});
      m.default_group.push_back("allow-" + name);
    }
    return m;
  }();
  return manifest;
}

VpnPlugin::VpnPlugin() {
  std::fprintf(stderr, "[%.*s] init() called\n", static_cast<int>(kPackageName.size()),
               kPackageName.data());
}

std::expected<void, std::string> VpnPlugin::setup() {
  std::fprintf(stderr, "[%.*s] setup() called\n", static_cast<int>(kPackageName.size()),
               kPackageName.data());
  std::fprintf(stderr, "[%.*s] Desktop target, using stub implementation\n",
               static_cast<int>(kPackageName.size()), kPackageName.data());
  PX_INFO(kVpnPluginLog, "VPN plugin initialized (desktop stub)");
  return {};
}

Outcome run_command(std::string_view name, const app::Payload& payload) {
  const Command* command = find(name);
  if (command == nullptr) return Outcome::failure(Json(fmt::format("unknown command {}", name)));
  if (std::string error = check_args(*command, payload); !error.empty()) {
    return Outcome::failure(Json(std::move(error)));
  }
  if (command->level != Level::Off) {
    PX_LOG_AT(command->level, kVpnPluginLog, "{} command invoked (desktop stub)", command->name);
  }
  return command->answer();
}

bool VpnPlugin::invoke(std::string_view name, app::Call& call) {
  const Command* command = find(name);
  if (command == nullptr) return false;
  auto task = std::make_shared<app::Call>(std::move(call));
  auto run = [task, command] {
    send_answer(task->resolver, run_command(command->name, task->payload));
  };
  if (px::Runtime* runtime = px::process_runtime(); runtime == nullptr || !runtime->spawn(run)) {
    run();
  }
  return true;
}

}  // namespace pexora::vpn_plugin
