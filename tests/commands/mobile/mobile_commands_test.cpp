/*
 * Drives the mobile commands through the real command table and dispatcher, so argument reading
 * and error wrapping are tested along with the command bodies. The fixture's call() looks up a row
 * and runs it, and refusal() unwraps the text of a failed outcome. Getters are expected to answer
 * fixed records without logging, setters to log what they were given and then refuse, and bad
 * arguments to fail before a body can log. The capture sink is shared between fixture and tests,
 * so what it holds depends on when it was last replaced. The last test leaves the dispatcher out
 * and checks the on-demand record's JSON form alone.
 */
#include "commands/mobile/mobile_commands.h"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "support/error_records.h"
#include "support/log_lines.h"

namespace pexora::commands {
namespace {

using app::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each command goes through the table as the page calls it, arguments read
// by their rows.
class MobileCommandsTest : public ::testing::Test {
 protected:
  // The dispatcher is built from the table, the runtime and the state, so those three must be
  // declared above it: members are constructed in declaration order, whatever the order written
  // here.
  MobileCommandsTest()
      : table_(app::build_command_table()), dispatcher_(table_, runtime_, state_) {}
  // The capture has to be in place before a command runs, since the tests compare the lines of
  // this log target exactly. TearDown ends it so that later tests do not write into this fixture's
  // sink.
  void SetUp() override { sink_ = test_support::capture_log_lines("pexora_lib::commands::mobile"); }
  void TearDown() override { px::log::replace({}); }

  // The name must be one the table has, because the lookup's result is dereferenced without a
  // check. Leaving args out sends an empty object, the same as a page call without arguments.
  app::Outcome call(std::string_view name, Json args = Json::object()) {
    return dispatcher_.run(*app::find_command(name), args);
  }
  // The refusal's E3003 text.
  std::string refusal(const app::Outcome& outcome) {
    // An EXPECT, since the ASSERT macros return void and cannot be used in a function with a
    // result. The value is then read as a string, which throws if the outcome held something else.
    EXPECT_FALSE(outcome.ok);
    return test_support::e3003_message(outcome.value.get<std::string>());
  }

  px::Runtime runtime_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  app::CommandTable table_;
  app::Dispatcher dispatcher_;
  std::shared_ptr<test_support::LineCaptureSink> sink_;
};

TEST_F(MobileCommandsTest, GettersAnswerTheDesktopRecords) {
  // Answers are compared as dumped text, which pins the key order and the explicit nulls as well
  // as the values. A field that is dropped instead of sent as null fails here.
  const std::pair<const char*, const char*> cases[] = {
      {"request_battery_optimization_exemption", "true"},
      {"get_battery_status",
       R"({"level":100,"isCharging":false,"isLowPowerMode":false,"isIgnoringBatteryOptimization":false})"},
      {"get_mobile_platform_info",
       R"({"platform":"desktop","osName":"windows","osVersion":"","deviceModel":null,"manufacturer":null,"isTablet":false,"isTv":false,"sdkVersion":null,"supportsVpn":false,"supportsPerAppProxy":false,"supportsOnDemand":false})"},
      {"get_on_demand_rules", R"({"enabled":false,"rules":[]})"},
      {"get_per_app_proxy_config", R"({"enabled":false,"bypassMode":false,"apps":[]})"},
      {"get_vpn_status",
       R"({"status":"unsupported","currentNode":null,"uploadBytes":0,"downloadBytes":0,"connectedAt":null,"lastError":null})"},
      {"get_installed_apps", "[]"},
  };
  for (const auto& [name, want] : cases) {
    const app::Outcome got = call(name);
    ASSERT_TRUE(got.ok) << name;
    EXPECT_EQ(got.value.dump(), want) << name;
  }
  // includeSystem is optional: true, false and null are accepted just like the absent key in the
  // table above, and the list stays empty in each case.
  for (Json include : {Json(true), Json(false), Json(nullptr)}) {
    EXPECT_EQ(call("get_installed_apps", {{"includeSystem", include}}).value.dump(), "[]");
  }
  // The sink has been collecting since SetUp, so this covers the calls of both loops.
  EXPECT_THAT(sink_->lines(), IsEmpty());
}

TEST_F(MobileCommandsTest, SettersLogWhatTheyWereGivenAndRefuse) {
  // interfaceType and description are left out on purpose: the log line must show them as None.
  // The action is spelled in lower case on the wire and logged under its variant name,
  // EvaluateConnection.
  const Json rule = {{"action", "evaluateconnection"},
                     {"ssidMatch", {"home"}},
                     {"dnsSearchDomainMatch", Json::array()},
                     {"dnsServerAddressMatch", Json::array()}};
  // One setter call, the refusal it must give and the complete log line it must write, level
  // included.
  struct Case {
    const char* name;
    Json args;
    std::string_view refusal;
    std::string log;
  };
  // Json reads a braced list of pairs that start with a string as an object and other lists as
  // arrays, so {{"apps", {"com.a", "com.b"}}} is {"apps":["com.a","com.b"]}. The stop_vpn_service
  // row passes a key its command does not use, to show that extra arguments are ignored.
  const Case cases[] = {
      {"set_on_demand_enabled",
       {{"enabled", true}},
       kOnDemandRefusal,
       "INFO Setting On-Demand enabled: true"},
      {"set_on_demand_rules",
       {{"config", {{"enabled", true}, {"rules", Json::array()}}}},
       kOnDemandRefusal,
       "INFO Setting On-Demand rules: OnDemandConfig { enabled: true, rules: [] }"},
      {"set_on_demand_rules",
       {{"config", {{"enabled", false}, {"rules", {rule}}}}},
       kOnDemandRefusal,
       "INFO Setting On-Demand rules: OnDemandConfig { enabled: false, rules: [OnDemandRule { "
       "action: EvaluateConnection, interface_type: None, ssid_match: [\"home\"], "
       "dns_search_domain_match: [], dns_server_address_match: [], description: None }] }"},
      {"set_per_app_proxy_config",
       {{"config", {{"enabled", true}, {"bypassMode", false}, {"apps", {"com.a"}}}}},
       kPerAppRefusal,
       "INFO Setting per-app proxy config: PerAppProxyConfig { enabled: true, bypass_mode: false, "
       "apps: [\"com.a\"] }"},
      {"set_disallowed_apps",
       {{"apps", {"com.a", "com.b"}}},
       kPerAppRefusal,
       "INFO Setting disallowed apps: [\"com.a\", \"com.b\"]"},
      {"set_allowed_apps",
       {{"apps", Json::array()}},
       kPerAppRefusal,
       "INFO Setting allowed apps: []"},
      {"start_vpn_service", Json::object(), kVpnServiceRefusal, "INFO Starting VPN service..."},
      {"stop_vpn_service",
       {{"state", "ignored"}},
       kVpnServiceRefusal,
       "INFO Stopping VPN service..."},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case lets ElementsAre demand exactly one line; a shared one would
    // still hold the lines of the cases before.
    sink_ = test_support::capture_log_lines("pexora_lib::commands::mobile");
    EXPECT_EQ(refusal(call(c.name, c.args)), c.refusal) << c.name;
    EXPECT_THAT(sink_->lines(), ElementsAre(c.log)) << c.name;
  }
  // The texts are the ones the other platforms' builds test for.
  EXPECT_EQ(kOnDemandRefusal.size(), 38U);
  EXPECT_EQ(kPerAppRefusal.size(), 42U);
  EXPECT_EQ(kVpnServiceRefusal.size(), 49U);

  // Refusing changes nothing the getters answer.
  EXPECT_EQ(call("get_per_app_proxy_config").value.dump(),
            R"({"enabled":false,"bypassMode":false,"apps":[]})");
  EXPECT_EQ(call("get_vpn_status").value["status"], "unsupported");
}

TEST_F(MobileCommandsTest, BadArgumentsFailBeforeAnyLogLine) {
  // Holds just the four required keys of a rule. The copies below each spoil one thing, so a
  // failure can be traced to that one change.
  const Json full_rule = {{"action", "connect"},
                          {"ssidMatch", Json::array()},
                          {"dnsSearchDomainMatch", Json::array()},
                          {"dnsServerAddressMatch", Json::array()}};
  Json variant_name = full_rule;
  // The spelling used in the log is not accepted as input: the wire form is lower case.
  variant_name["action"] = "EvaluateConnection";
  Json no_ssid = full_rule;
  no_ssid.erase("ssidMatch");
  Json no_dns = full_rule;
  no_dns.erase("dnsServerAddressMatch");
  // key is the top-level argument named in the error, reason the detail after it. A fault deep
  // inside a rule is still reported under config, because that is the argument being read.
  struct Case {
    const char* name;
    Json args;
    const char* key;
    const char* reason;
  };
  const Case cases[] = {
      {"set_on_demand_enabled", {{"enabled", "true"}}, "enabled", "invalid type: string"},
      {"set_on_demand_enabled", Json::object(), "enabled", "missing required key enabled"},
      {"set_on_demand_rules",
       {{"config", {{"enabled", true}, {"rules", {variant_name}}}}},
       "config",
       "unknown variant `EvaluateConnection`"},
      {"set_on_demand_rules",
       {{"config", {{"enabled", true}, {"rules", {no_ssid}}}}},
       "config",
       "missing field `ssidMatch`"},
      {"set_on_demand_rules",
       {{"config", {{"enabled", true}, {"rules", {no_dns}}}}},
       "config",
       "missing field `dnsServerAddressMatch`"},
      {"set_per_app_proxy_config",
       {{"config", {{"enabled", true}, {"apps", Json::array()}}}},
       "config",
       "missing field `bypassMode`"},
      {"set_allowed_apps", {{"apps", {"a", 1}}}, "apps", "expected a string"},
      {"get_installed_apps", {{"includeSystem", "yes"}}, "includeSystem", "invalid type: string"},
  };
  for (const Case& c : cases) {
    const app::Outcome got = call(c.name, c.args);
    // Must stop here on success, because the next line reads the value as an error string.
    ASSERT_FALSE(got.ok) << c.name;
    const std::string text = got.value.get<std::string>();
    EXPECT_THAT(text, StartsWith(fmt::format("invalid args `{}` for command `{}`", c.key, c.name)));
    EXPECT_THAT(text, HasSubstr(c.reason)) << text;
  }
  // One sink spans the whole table, so a single line from any of the rejected calls would show.
  EXPECT_THAT(sink_->lines(), IsEmpty());

  // A rule without its optional texts, extra keys and null texts read.
  Json lean = full_rule;
  lean["interfaceType"] = nullptr;
  lean["extra"] = 1;
  // Getting the refusal proves that the arguments were read: a reading failure would have given an
  // "invalid args" text instead.
  EXPECT_EQ(
      refusal(call("set_on_demand_rules", {{"config", {{"enabled", true}, {"rules", {lean}}}}})),
      kOnDemandRefusal);
}

TEST(OnDemandRecords, ReadBackAsWritten) {
  OnDemandConfig config;
  config.enabled = true;
  // The three lists hold different values so that mixing up two of them is visible in the dump
  // below. The round trip alone would miss a swap made the same way in both directions.
  config.rules.push_back({OnDemandAction::Ignore, "wifi", {"a"}, {"b"}, {"c"}, "note"});
  auto back = on_demand_config_from_json(to_json(config));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(to_json(*back), to_json(config));
  // Pins the wire names and their order, which comparing two results of to_json cannot do.
  EXPECT_EQ(
      to_json(config)["rules"][0].dump(),
      R"({"action":"ignore","interfaceType":"wifi","ssidMatch":["a"],"dnsSearchDomainMatch":["b"],"dnsServerAddressMatch":["c"],"description":"note"})");
}

}  // namespace
}  // namespace pexora::commands
