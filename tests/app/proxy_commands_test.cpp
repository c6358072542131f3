// The proxy listing and selection commands against a fake controller.
#include "commands/proxy/proxy_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/fake_controller.h"
#include "core/api/proxies.h"
#include "core/manager.h"
#include "support/log_lines.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

using app::Json;
using test_support::closed_base_url;
using test_support::FakeController;

class ProxyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    core::init_core_manager()->set_api_endpoint(fake_.base_url(), std::nullopt);
  }
  // Drops the pooled connections first, so the fake stops without waiting
  // out its keep-alive.
  void TearDown() override {
    core::init_core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  }
  void serve_proxies(const std::string& proxies) {
    fake_.reply("GET /proxies", 200, R"({"proxies":)" + proxies + "}");
  }
  FakeController fake_;
};

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(core::api::percent_encode("HK-01.a_b~Z9"), "HK-01.a_b~Z9");
  EXPECT_EQ(core::api::percent_encode("HK 01/x?"), "HK%2001%2Fx%3F");
  EXPECT_EQ(core::api::percent_encode("香港"), "%E9%A6%99%E6%B8%AF");
  EXPECT_EQ(core::api::percent_encode("%"), "%25");
}

TEST(IsGroupType, IgnoresLetterCaseOnly) {
  for (const char* yes : {"Selector", "SELECTOR", "selector", "URLTest", "Fallback", "LoadBalance",
                          "Relay", "FALLBAC\u212A" /* Kelvin sign lower-cases to k */}) {
    EXPECT_TRUE(core::api::is_group_type(yes)) << yes;
  }
  for (const char* no : {"load-balance", "url-test", "Shadowsocks", "Direct", "", "selector "}) {
    EXPECT_FALSE(core::api::is_group_type(no)) << no;
  }
}

TEST(ProxyRecords, NodeAndGroupJson) {
  struct Case {
    const char* info;
    const char* node;
  };
  const Case cases[] = {
      {R"({"name":"a","type":"Vmess","history":[]})",
       R"({"name":"a","type":"Vmess","server":null,"port":null,"latency":null,"alive":false,)"
       R"("history":[],"udp":false,"xudp":false,"tfo":false,"hidden":false,"icon":null})"},
      {R"({"name":"a","type":"Vmess","udp":true,"hidden":true,"icon":"i",)"
       R"("history":[{"time":"t1","delay":120},{"time":"t2","delay":0}]})",
       R"({"name":"a","type":"Vmess","server":null,"port":null,"latency":0,"alive":false,)"
       R"("history":[{"time":"t1","delay":120},{"time":"t2","delay":0}],"udp":true,)"
       R"("xudp":false,"tfo":false,"hidden":true,"icon":"i"})"},
      {R"({"name":"a","type":"ss","history":[{"time":"t","delay":0},{"time":"u","delay":120}]})",
       R"({"name":"a","type":"ss","server":null,"port":null,"latency":120,"alive":true,)"
       R"("history":[{"time":"t","delay":0},{"time":"u","delay":120}],"udp":false,)"
       R"("xudp":false,"tfo":false,"hidden":false,"icon":null})"},
  };
  for (const Case& c : cases) {
    auto info = core::api::parse_proxy_info(c.info);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(proxy_node_json(*info).dump(), c.node);
  }
  auto group = core::api::parse_proxy_info(R"({"name":"g","type":"Selector","history":[]})");
  ASSERT_TRUE(group);
  EXPECT_EQ(proxy_group_json("key", *group).dump(),
            R"({"name":"key","type":"Selector","now":"","all":[],"hidden":null,"icon":null})");
}

TEST(ProxyRecords, RefusesMalformedRecords) {
  for (const char* bad : {
           R"({"type":"ss","history":[]})",                                    // no name
           R"({"name":"a","type":"ss"})",                                      // no history
           R"({"name":"a","type":"ss","history":[{"time":"t","delay":-1}]})",  // negative
           R"({"name":"a","type":"ss","history":[{"time":"t","delay":1.5}]})",
           R"({"name":"a","type":"ss","history":[{"time":"t","delay":4294967296}]})",
           R"({"name":"a","name":"b","type":"ss","history":[]})",  // key twice
           R"({"name":"a","type":"ss","history":[]} x)",
       }) {
    EXPECT_FALSE(core::api::parse_proxy_info(bad)) << bad;
  }
  EXPECT_TRUE(core::api::parse_proxy_info(R"({"name":"a","type":"ss","history":[],"all":null})"));
}

TEST_F(ProxyCommandsTest, GetProxiesMapsEveryEntryGroupsIncluded) {
  serve_proxies(R"({"a":{"name":"a","type":"ss","history":[{"time":"t","delay":7}]},)"
                R"("G":{"name":"G","type":"Selector","all":["a"],"history":[]}})");
  auto out = get_proxies();
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)["a"]["latency"], 7);
  EXPECT_EQ((*out)["G"]["type"], "Selector");

  serve_proxies("{}");
  EXPECT_EQ(get_proxies()->dump(), "{}");
  EXPECT_EQ(get_proxy_groups()->dump(), "[]");
}

TEST_F(ProxyCommandsTest, GroupsFollowGlobalsOrderOthersAfter) {
  serve_proxies(R"({"GLOBAL":{"name":"GLOBAL","type":"Selector","all":["B","DIRECT","A","B"],)"
                R"("history":[]},)"
                R"("A":{"name":"A","type":"URLTest","now":"n","all":["n"],"history":[]},)"
                R"("B":{"name":"B","type":"fallback","history":[],"hidden":false},)"
                R"("C":{"name":"C","type":"Relay","history":[]},)"
                R"("n":{"name":"n","type":"Trojan","history":[]}})");
  auto out = get_proxy_groups();
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 4u);
  // B's last position (3) is after A's (2); GLOBAL and C are not listed.
  EXPECT_EQ((*out)[0]["name"], "A");
  EXPECT_EQ((*out)[1]["name"], "B");
  EXPECT_EQ((*out)[1]["hidden"], false);
  EXPECT_EQ((*out)[0].dump(),
            R"({"name":"A","type":"URLTest","now":"n","all":["n"],"hidden":null,"icon":null})");
  std::set<std::string> rest{(*out)[2]["name"].get<std::string>(),
                             (*out)[3]["name"].get<std::string>()};
  EXPECT_EQ(rest, (std::set<std::string>{"GLOBAL", "C"}));
}

TEST_F(ProxyCommandsTest, GroupMembersInListOrderMissingOnesSkipped) {
  serve_proxies(R"({"G":{"name":"G","type":"Selector","all":["b","gone","a","b"],"history":[]},)"
                R"("a":{"name":"a","type":"ss","history":[]},)"
                R"("b":{"name":"b","type":"ss","history":[]}})");
  auto out = get_group_proxies("G");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0]["name"], "b");
  EXPECT_EQ((*out)[1]["name"], "a");
  EXPECT_EQ((*out)[2]["name"], "b");
  EXPECT_EQ(get_group_proxies("a")->dump(), "[]");  // a plain proxy has no members

  auto missing = get_group_proxies("g");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(missing.error().text(), "Group not found: g");
}

TEST_F(ProxyCommandsTest, GetProxyEncodesTheNameAndWrapsNotFound) {
  fake_.reply("GET /proxies/HK 01", 200, R"({"name":"HK 01","type":"ss","history":[]})");
  auto out = get_proxy("HK 01");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ((*out)["name"], "HK 01");
  EXPECT_EQ(fake_.count("GET", "/proxies/HK%2001"), 1u);

  auto missing = get_proxy("日本");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fake_.count("GET", "/proxies/%E6%97%A5%E6%9C%AC"), 1u);
  EXPECT_EQ(missing.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(missing.error().text(), px::AppError::e4001("日本").display());
  auto inner = core::api::get_core_proxy(core::init_core_manager()->api_client(), "日本");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), px::ErrorCode::E4001);
  EXPECT_EQ(inner.error().text(), "日本");
}

TEST_F(ProxyCommandsTest, ListingFailuresBecomeE3003WrappingE4003) {
  fake_.reply("GET /proxies", 500, R"({"message":"boom"})");
  auto bad_body = get_proxy_groups();
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(bad_body.error().text(), px::AppError::e4003().display());
  auto inner = core::api::get_core_proxies(core::init_core_manager()->api_client());
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), px::ErrorCode::E4003);
  ASSERT_NE(inner.error().source(), nullptr);
  EXPECT_NE(inner.error().source()->display().find("missing field `proxies`"), std::string::npos);

  core::init_core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  for (auto result : {get_proxies(), get_proxy_groups(), get_group_proxies("x")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), px::ErrorCode::E3003);
  }
}

TEST_F(ProxyCommandsTest, SelectProxySendsTheMemberAsJson) {
  fake_.reply("PUT /proxies/My Group", 204);
  auto logs = test_support::capture_log_lines("pexora_lib::commands::proxy");
  auto ok = select_proxy("My Group", R"(a "q" \ b)");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, Json(nullptr));
  auto seen = fake_.requests().back();
  EXPECT_EQ(seen.target, "/proxies/My%20Group");
  EXPECT_EQ(seen.body, R"({"name":"a \"q\" \\ b"})");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(logs->lines(),
            (std::vector<std::string>{R"(INFO Selecting proxy: a "q" \ b in group: My Group)",
                                      R"(INFO Proxy selected: a "q" \ b in group: My Group)"}));

  fake_.reply("PUT /proxies/G", 400, "Must be a Selector");
  auto refused = select_proxy("G", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), px::ErrorCode::E3003);
  auto inner = core::api::select_core_proxy(core::init_core_manager()->api_client(), "G", "x");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(inner.error().text(), "选择代理失败: 400 Bad Request - Must be a Selector");
}

}  // namespace
}  // namespace pexora::commands
