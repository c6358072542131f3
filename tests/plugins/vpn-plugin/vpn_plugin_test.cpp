/*
 * Checks the plugin's desktop answers at three levels. Commands run directly through run_command,
 * with replies compared as exact JSON text and log lines read from a capture sink. The same plugin
 * is then reached through a PluginHost by full "plugin:vpn|" names. Last, the permission manifest,
 * the main window's grants and the command list are held against each other, so a command added to
 * one of them but not the others makes a test fail.
 */
#include "vpn-plugin/vpn_plugin.h"

#include <future>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/plugin.h"
#include "support/log_lines.h"

namespace pexora::vpn_plugin {
namespace {

using app::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The answer's text as the page gets it: the reply's JSON, or the failure.
std::string answer_text(std::string_view command, Json args = Json::object()) {
  // Failures are dumped as JSON too, so a text error keeps its quotes: a refused startVpn reads
  // err "E2002: ...", with the quote marks as part of the compared string.
  app::Outcome got = run_command(command, args);
  return (got.ok ? "ok " : "err ") + got.value.dump();
}

TEST(VpnPlugin, EveryCommandAnswersItsDesktopValue) {
  auto sink = test_support::capture_log_lines("vpn_plugin");
  const std::pair<const char*, const char*> cases[] = {
      {"waitForNetworkPermission", R"(ok {"success":true})"},
      {"startVpn", R"(err "E2002: VPN service only available on Android")"},
      {"stopVpn", R"(err "E2002: VPN service only available on Android")"},
      {"toggleVpn", R"(err "E2002: VPN service only available on Android")"},
      {"getVpnStatus",
       R"(ok {"running":false,"status":"unsupported","uploadBytes":0,"downloadBytes":0,"lastError":"VPN not supported on this platform"})"},
      {"checkVpnPermission", "ok true"},
      {"requestVpnPermission", R"(ok {"granted":true,"pending":false})"},
      {"checkBatteryOptimization", "ok true"},
      {"requestBatteryOptimization",
       R"(ok {"success":true,"message":"Battery optimization not applicable on desktop"})"},
      {"getPlatformInfo",
       R"(ok {"isTablet":false,"isTv":false,"osName":"windows","osVersion":"unknown","platformType":"desktop"})"},
      {"getInstalledApps", R"(ok {"apps":[]})"},
      {"getAccessControlSettings", R"(ok {"mode":"accept_all","packages":[]})"},
      {"getServiceSettings",
       R"(ok {"accessControlMode":"accept_all","accessControlPackages":[],"allowBypass":true,"allowIpv6":false,"autoConnect":false,"bypassPrivateNetwork":true,"dnsHijacking":false,"dynamicNotification":true,"tunStackMode":"gvisor"})"},
      {"getProxyMode", R"(ok {"mode":"rule"})"},
      {"checkNotificationPermission", "ok true"},
      {"openNotificationSettings",
       R"(ok {"success":true,"message":"Notification settings not applicable on desktop"})"},
      {"testAllNodesDelay", R"(ok {"failedCount":0,"results":[],"successCount":0})"},
      {"getProxiesInfo", R"(ok {"proxies":"[]"})"},
      {"initCore", R"(ok {"message":"Desktop does not require initCore","success":true})"},
      {"reloadConfig", R"(ok {"success":true})"},
      {"getTrafficStats", R"(ok {"download":0,"upload":0})"},
      {"getConnections", R"(ok {"connections":[]})"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(answer_text(name), want) << name;
  // Two calls give the same text.
  EXPECT_EQ(answer_text("getServiceSettings"), answer_text("getServiceSettings"));

  const auto lines = sink->lines();
  // The table has 22 commands, the repeated getServiceSettings adds two calls and one command logs
  // nothing: 22 + 2 - 1 = 23 lines. A new table row raises the expected count by itself as long as
  // its command logs exactly once.
  EXPECT_EQ(lines.size(), std::size(cases) + 2 - 1);  // all but waitForNetworkPermission
  // The silent command is the first row, so the first line captured belongs to the second row,
  // startVpn.
  EXPECT_EQ(lines.front(), "INFO startVpn command invoked (desktop stub)");
  EXPECT_THAT(lines, ::testing::Contains("DEBUG getVpnStatus command invoked (desktop stub)"));
  px::log::replace({});
}

TEST(VpnPlugin, ArgumentsAreReadInOrderBeforeTheLogLine) {
  auto sink = test_support::capture_log_lines("vpn_plugin");
  struct Case {
    const char* command;
    Json args;
    const char* want;  // "ok ..." / "err ..." prefix, or an argument error's key
  };
  // Accepted arguments. A null timeout counts as left out, and url and concurrency may be missing.
  // The given values do not show in the reply: testNodeDelay answers delay -1 and an empty name
  // even for "HK". A null settings value passes here, while a missing settings key is refused
  // further down.
  const Case cases[] = {
      {"testNodeDelay", {{"name", "HK"}, {"timeout", nullptr}}, R"(ok {"delay":-1,"name":""})"},
      {"testNodeDelay",
       {{"name", "HK"}, {"url", "http://x"}, {"timeout", 3000}},
       R"(ok {"delay":-1,"name":""})"},
      {"testAllNodesDelay",
       {{"timeout", nullptr}, {"concurrency", 4}},
       R"(ok {"failedCount":0,"results":[],"successCount":0})"},
      {"shareFile", {{"path", "/tmp/a"}}, R"(err "E2002: Share file only available on Android")"},
      {"updateServiceSettings",
       {{"settings", nullptr}},
       R"(err "E2002: Service settings only available on Android")"},
      {"setAccessControlPackages",
       {{"packages", Json::array()}},
       R"(err "E2002: Per-app proxy only available on Android")"},
      {"startVpn",
       {{"nodeName", "HK"}, {"configContent", "x"}},
       R"(err "E2002: VPN service only available on Android")"},
      {"setConfig",
       {{"content", "mode: rule"}},
       R"(err "E2002: setConfig only available on Android")"},
      {"openFileInExplorer",
       {{"path", "/"}},
       R"(err "E2002: openFileInExplorer only available on Android")"},
      {"setProxyMode",
       {{"mode", "global"}},
       R"(err "E2002: setProxyMode only available on Android")"},
      {"setAccessControlMode",
       {{"mode", "x"}},
       R"(err "E2002: Per-app proxy only available on Android")"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_text(c.command, c.args), c.want) << c.command;

  // A fresh sink drops the lines logged by the accepted calls above; otherwise the check that
  // refused calls log nothing could not hold.
  sink = test_support::capture_log_lines("vpn_plugin");
  // Refused arguments: a required key that is missing, or a value of the wrong type. A timeout
  // must be a JSON integer, so 5.0 fails just like 2.5, and 3000000000 fails because it is above
  // 2147483647, the largest signed 32-bit value. One number among the packages spoils the whole
  // list.
  const std::pair<const char*, Json> bad[] = {
      {"testNodeDelay", Json::object()},
      {"testNodeDelay", {{"name", "HK"}, {"timeout", 2.5}}},
      {"testNodeDelay", {{"name", "HK"}, {"timeout", 5.0}}},
      {"testAllNodesDelay", {{"timeout", 3000000000LL}}},
      {"shareFile", {{"title", "t"}}},
      {"updateServiceSettings", Json::object()},
      {"setAccessControlPackages", {{"packages", {"a", 1}}}},
  };
  // Runs parallel to the table above: entry i is the argument that the error for row i must name,
  // so both lists have to change together.
  const char* keys[] = {"name", "timeout", "timeout", "timeout", "path", "settings", "packages"};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const std::string got = answer_text(bad[i].first, bad[i].second);
    // Compares the beginning alone, because the reason that follows differs from case to case. The
    // opening quote comes from dumping the error as a JSON string.
    EXPECT_THAT(got, StartsWith(fmt::format("err \"invalid args `{}` for command `{}`", keys[i],
                                            bad[i].first)));
  }
  EXPECT_THAT(sink->lines(), IsEmpty());
  px::log::replace({});
}

TEST(VpnPlugin, TheShellRoutesOnlyItsExactNames) {
  app::PluginHost host;
  host.add(std::make_shared<VpnPlugin>());
  auto call = [&host](std::string name) -> std::optional<std::string> {
    std::promise<std::string> answered;
    app::Call c;
    c.name = std::move(name);
    // Both callbacks fill the same promise, so a call may be answered just once; a second
    // set_value would throw. They hold it by reference, which works because get() below blocks
    // until the answer is there. A call that is taken but never answered would hang the test here.
    c.resolver = app::Resolver([&](std::string text) { answered.set_value("ok " + text); },
                               [&](Json v) { answered.set_value("err " + v.dump()); });
    // A false return means that no plugin took the call, which the lambda reports as nullopt to
    // keep it apart from a command that failed.
    if (!host.invoke(c)) return std::nullopt;
    return answered.get_future().get();
  };
  EXPECT_EQ(call("plugin:vpn|getProxyMode"), R"(ok {"mode":"rule"})");
  // Near misses: wrong letter case, snake case, another plugin's prefix, no prefix, and a prefix
  // without a command.
  for (const char* unknown : {"plugin:vpn|getproxymode", "plugin:vpn|get_proxy_mode",
                              "plugin:window|getProxyMode", "getProxyMode", "plugin:vpn"}) {
    EXPECT_EQ(call(unknown), std::nullopt) << unknown;
  }
  EXPECT_TRUE(host.setup_all());
}

TEST(VpnPlugin, ThePermissionSetAllowsExactlyItsCommands) {
  const PermissionManifest& manifest = permission_manifest();
  // Sixty entries are an allow and a deny for each of thirty commands, in that order, as the first
  // two show. The size is asserted first because the lines after it index into the list.
  ASSERT_EQ(manifest.permissions.size(), 60U);
  EXPECT_EQ(manifest.permissions[0].identifier, "allow-waitForNetworkPermission");
  EXPECT_THAT(manifest.permissions[0].allowed, ElementsAre("waitForNetworkPermission"));
  EXPECT_THAT(manifest.permissions[1].denied, ElementsAre("waitForNetworkPermission"));
  EXPECT_THAT(manifest.permissions[1].allowed, IsEmpty());
  ASSERT_EQ(manifest.default_group.size(), 30U);
  EXPECT_EQ(manifest.default_group.back(), "allow-getConnections");

  // The main window's grants of the plugin are its default group.
  const app::FrontendCapability capability;
  std::vector<std::string> granted;
  for (std::string_view key : capability.granted()) {
    // "plugin:vpn|" is 11 characters long, so substr(11) leaves the bare command name.
    if (key.starts_with("plugin:vpn|")) granted.emplace_back(key.substr(11));
  }
  std::vector<std::string> from_group;
  // Cuts the 6 characters of "allow-": "allow-getConnections" becomes "getConnections".
  for (const auto& id : manifest.default_group) from_group.push_back(id.substr(6));
  std::sort(from_group.begin(), from_group.end());
  // Only the group's names were sorted, so this also requires granted() to list its keys in
  // ascending order and without duplicates.
  EXPECT_EQ(granted, from_group);
  // Every name of the manifest is a command the plugin answers.
  for (std::string_view name : kCommandNames) {
    // One argument object serves all the commands, since keys a command does not use are ignored.
    // An error about arguments would begin with "invalid args" and fail the check below, so a
    // command with a new required argument needs its key added here.
    const app::Outcome got = run_command(name, Json{{"name", "n"},
                                                    {"mode", "m"},
                                                    {"packages", Json::array()},
                                                    {"settings", 1},
                                                    {"content", "c"},
                                                    {"path", "p"}});
    EXPECT_TRUE(got.ok || got.value.get<std::string>().starts_with("E2002: ")) << name;
  }
  EXPECT_FALSE(capability.grants("plugin:vpn|start_vpn"));
}

}  // namespace
}  // namespace pexora::vpn_plugin
