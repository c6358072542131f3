// The proxy listing and selection commands against a fake controller.
#include "commands/proxy/proxy_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/fake_controller.h"
#include "core/api/proxies.h"
#include "core/manager.h"
#include "support/error_records.h"
#include "support/log_lines.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

using app::Json;
using test_support::AimedController;
using test_support::closed_base_url;

// The commands take no client argument and reach the controller through the global core manager. A
// test that calls set_api_endpoint on that manager therefore turns them away from fake_ for the
// rest of its run.
class ProxyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::ensure_test_paths(); }
  // The text is pasted unparsed into the "proxies" member, so it must be a complete JSON object.
  // Calling this again replaces the earlier answer, which lets one test walk through several
  // listings.
  void serve_proxies(const std::string& proxies) {
    fake_.reply("GET /proxies", 200, R"({"proxies":)" + proxies + "}");
  }
  AimedController fake_;
};

// Encoding works on UTF-8 bytes, not characters: 香 is the three bytes E9 A6 99 and so becomes
// %E9%A6%99. A percent sign is itself encoded, even when it already looks like the start of an
// escape.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(core::api::percent_encode("HK-01.a_b~Z9"), "HK-01.a_b~Z9");
  EXPECT_EQ(core::api::percent_encode("HK 01/x?"), "HK%2001%2Fx%3F");
  EXPECT_EQ(core::api::percent_encode("香港"), "%E9%A6%99%E6%B8%AF");
  EXPECT_EQ(core::api::percent_encode("%"), "%25");
}

// The core's router decodes a name in the path twice; the fake reads paths
// the same way, which shows what a singly encoded name would become.
TEST(PathNames, EncodedTwiceTheyReachTheCoreIntact) {
  // Each name breaks in its own way if a decoding step is missed. "50%" ends in an incomplete
  // escape, "%41" would turn into "A", "x%2Fy" would gain a path separator, and "." and ".." could
  // be taken for path segments.
  const char* names[] = {"50%", "%41", "x%2Fy", "HK 01", "a/b", "香港 01", "-._~Az09", ".", ".."};
  for (const char* name : names) {
    const std::string path = "/proxies/" + core::api::encode_path_name(name);
    EXPECT_EQ(test_support::core_route_path(path), "/proxies/" + std::string(name)) << name;
  }
  // The first pass gives a%2541%20b. The second encodes each of those percent signs again, so %25
  // becomes %2525 and %20 becomes %2520.
  EXPECT_EQ(core::api::encode_path_name("a%41 b"), "a%252541%2520b");
  // With a single encoding the path holds a%2541. The first decoding restores a%41, and the second
  // wrongly reads that as an escape and yields aA, a different proxy.
  EXPECT_EQ(test_support::core_route_path("/proxies/" + core::api::percent_encode("a%41")),
            "/proxies/aA");
  EXPECT_EQ(test_support::core_route_path("/proxies/%zz"), std::nullopt);  // the core's 400
}

TEST(IsGroupType, IgnoresLetterCaseOnly) {
  for (const char* yes : {"Selector", "SELECTOR", "selector", "URLTest", "Fallback", "LoadBalance",
                          "Relay", "FALLBAC\u212A" /* Kelvin sign lower-cases to k */}) {
    EXPECT_TRUE(core::api::is_group_type(yes)) << yes;
  }
  // Apart from letter case the whole name has to match. Hyphenated spellings are not folded into
  // "LoadBalance" or "URLTest", and a trailing space is not trimmed.
  for (const char* no : {"load-balance", "url-test", "Shadowsocks", "Direct", "", "selector "}) {
    EXPECT_FALSE(core::api::is_group_type(no)) << no;
  }
}

TEST(ProxyRecords, NodeAndGroupJson) {
  // One controller record and the exact text its node must serialize to. Comparing dumps rather
  // than fields also pins the member order and the difference between null, false and 0.
  struct Case {
    const char* info;
    const char* node;
  };
  // Latency is the delay of the last history entry, and a node counts as alive only when that
  // delay is above zero. No history gives null and false; delays 120 then 0 give 0 and false;
  // delays 0 then 120 give 120 and true.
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
  // The group takes its name from the key it is passed, not from the record, so "key" wins over
  // "g". An absent "hidden" becomes null here, whereas a node reports false.
  auto group = core::api::parse_proxy_info(R"({"name":"g","type":"Selector","history":[]})");
  ASSERT_TRUE(group);
  EXPECT_EQ(proxy_group_json("key", *group).dump(),
            R"({"name":"key","type":"Selector","now":"","all":[],"hidden":null,"icon":null})");
}

// Parsing is all or nothing: one bad history entry refuses the whole record. Delays must be whole
// numbers that fit in 32 unsigned bits, and 4294967296 is one more than the largest of those.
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
  // A null "all" reads like an absent one, so a plain proxy that carries the member is still
  // accepted.
  EXPECT_TRUE(core::api::parse_proxy_info(R"({"name":"a","type":"ss","history":[],"all":null})"));
}

// The result is an object keyed by proxy name. A group appears in it as an ordinary node, next to
// its own members.
TEST_F(ProxyCommandsTest, GetProxiesMapsEveryEntryGroupsIncluded) {
  serve_proxies(R"({"a":{"name":"a","type":"ss","history":[{"time":"t","delay":7}]},)"
                R"("G":{"name":"G","type":"Selector","all":["a"],"history":[]}})");
  auto out = get_proxies();
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)["a"]["latency"], 7);
  EXPECT_EQ((*out)["G"]["type"], "Selector");

  // An empty listing is a success, not an error. The proxies come back as an empty object and the
  // groups as an empty array, so callers see the same shapes as for a full listing.
  serve_proxies("{}");
  EXPECT_EQ(get_proxies()->dump(), "{}");
  EXPECT_EQ(get_proxy_groups()->dump(), "[]");
}

TEST_F(ProxyCommandsTest, GroupsFollowGlobalsOrderOthersAfter) {
  // GLOBAL's "all" supplies the sort order. DIRECT has no entry in this listing and adds nothing
  // to the result, "n" is dropped because Trojan is no group type, and the lower-case "fallback"
  // still counts as one.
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
  // A hidden value sent by the controller is passed on as it is. A, whose record has no such
  // member, shows null below.
  EXPECT_EQ((*out)[1]["hidden"], false);
  EXPECT_EQ((*out)[0].dump(),
            R"({"name":"A","type":"URLTest","now":"n","all":["n"],"hidden":null,"icon":null})");
  // Groups that GLOBAL does not name come after the ordered ones but in no promised order among
  // themselves, so they are compared as a set.
  std::set<std::string> rest{(*out)[2]["name"].get<std::string>(),
                             (*out)[3]["name"].get<std::string>()};
  EXPECT_EQ(rest, (std::set<std::string>{"GLOBAL", "C"}));
}

TEST_F(ProxyCommandsTest, GroupMembersInListOrderMissingOnesSkipped) {
  // The result follows "all" name by name. Of the four names here "gone" has no entry and is
  // skipped, while the repeated "b" is kept, which leaves b, a, b.
  serve_proxies(R"({"G":{"name":"G","type":"Selector","all":["b","gone","a","b"],"history":[]},)"
                R"("a":{"name":"a","type":"ss","history":[]},)"
                R"("b":{"name":"b","type":"ss","history":[]}})");
  auto out = get_group_proxies("G");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0]["name"], "b");
  EXPECT_EQ((*out)[1]["name"], "a");
  EXPECT_EQ((*out)[2]["name"], "b");
  // A name that exists but has no "all" gives an empty array. A name that is not in the listing,
  // such as "g" below, is an error, and the lookup respects letter case, so "G" does not match it.
  EXPECT_EQ(get_group_proxies("a")->dump(), "[]");  // a plain proxy has no members

  auto missing = get_group_proxies("g");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(missing.error().text(), "Group not found: g");
}

TEST_F(ProxyCommandsTest, GetProxyEncodesTheNameAndWrapsNotFound) {
  // Replies are registered under the decoded name, while count() below is given the path as it was
  // sent. The test can therefore check both the routing and the exact encoding.
  fake_.reply("GET /proxies/HK 01", 200, R"({"name":"HK 01","type":"ss","history":[]})");
  auto out = get_proxy("HK 01");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ((*out)["name"], "HK 01");
  // The space becomes %20 and then %2520, followed by the literal 01.
  EXPECT_EQ(fake_.count("GET", "/proxies/HK%252001"), 1u);

  auto missing = get_proxy("日本");
  ASSERT_FALSE(missing);
  // This count has to be taken before the direct call below, which requests the same path a second
  // time.
  EXPECT_EQ(fake_.count("GET", "/proxies/%25E6%2597%25A5%25E6%259C%25AC"), 1u);
  EXPECT_EQ(missing.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(missing.error().text(), "日本");
  // The API layer is called directly to see the error that the command wraps. It reports an
  // unknown proxy as E4001, and the command turns that into E3003 while keeping the name as the
  // text.
  auto inner = core::api::get_core_proxy(core::core_manager()->api_client(), "日本");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), px::ErrorCode::E4001);
  EXPECT_EQ(inner.error().text(), "日本");
}

TEST_F(ProxyCommandsTest, ListingFailuresBecomeE3003WrappingE4003) {
  // The status is 200 but the "proxies" member is missing, so the failure comes from decoding the
  // body.
  fake_.reply("GET /proxies", 200, R"({"message":"boom"})");
  auto bad_body = get_proxy_groups();
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().code(), px::ErrorCode::E3003);
  // The command's text is that of the underlying decoding error, so the user sees the actual
  // reason. The API error reached directly below keeps the same reason in its source().
  EXPECT_EQ(bad_body.error().text(), "error decoding response body: missing field `proxies`");
  auto inner = core::api::get_core_proxies(core::core_manager()->api_client());
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), px::ErrorCode::E4003);
  ASSERT_NE(inner.error().source(), nullptr);
  EXPECT_NE(inner.error().source()->display().find("missing field `proxies`"), std::string::npos);

  // A refusal fails by its status, even with a body that would read.
  fake_.reply("GET /proxies", 401, R"({"proxies":{}})");
  // The status has to be looked at before the body. This body alone would decode to a valid empty
  // listing, and a refused request would then look like a core without proxies.
  auto refused = core::api::get_core_proxies(core::core_manager()->api_client());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), px::ErrorCode::E4003);
  EXPECT_EQ(test_support::cause_text(refused.error()), "the controller answered 401 Unauthorized");
  // A refused single lookup is E4003 and not the E4001 of an unknown name. When the body carries a
  // message, it is added after the status and a colon.
  fake_.reply("GET /proxies/a", 401, R"({"message":"Unauthorized"})");
  auto one = core::api::get_core_proxy(core::core_manager()->api_client(), "a");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code(), px::ErrorCode::E4003);
  EXPECT_EQ(test_support::cause_text(one.error()),
            "the controller answered 401 Unauthorized: Unauthorized");

  // From here on the commands aim at an address that refuses connections, so this step stays last:
  // later calls would no longer reach fake_. All three listing commands must report the failed
  // connection as E3003.
  core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  for (auto result : {get_proxies(), get_proxy_groups(), get_group_proxies("x")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), px::ErrorCode::E3003);
  }
}

TEST(ProxyListing, ANameGivenTwiceIsReadAsItsLaterEntry) {
  auto read = core::api::parse_proxies_response(
      R"({"proxies":{"a":{"name":"a","type":"ss","history":[]},)"
      R"("b":{"name":"b","type":"ss","history":[]},)"
      R"("a":{"name":"a","type":"Trojan","history":[{"time":"t","delay":9}]}}})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->proxies.size(), 2u);
  EXPECT_EQ(read->proxies.at("a").type, "Trojan");
  // The earlier "a" had an empty history, so one entry here shows that the later record replaced
  // it whole.
  ASSERT_EQ(read->proxies.at("a").history.size(), 1u);
  // Only the name map is lenient; everything else stays strict.
  for (const char* bad : {
           R"({"proxies":{"a":{"name":"a","name":"b","type":"ss","history":[]}}})",
           R"({"proxies":{},"proxies":{}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[{"time":"t","time":"u",)"
           R"("delay":1}]}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[],"x":{"k":1,"k":2}}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[{"time":"t",)"
           R"("delay":99999999999999999999}]}}})",
           R"({"proxies":{}} x)",
           "\xEF\xBB\xBF{\"proxies\":{}}",
           R"({"proxies":{"a":)",
       }) {
    // A repeated key is refused inside a record, a history entry, an unread member such as "x",
    // and at the top level. So are a delay too large for its type, text after the closing brace, a
    // leading byte order mark and a body that is cut short.
    EXPECT_FALSE(core::api::parse_proxies_response(bad)) << bad;
  }
}

// The fast reading of the listing gives what the tree reader gives.
TEST(ProxyListing, FastAndTreeReadersAgree) {
  // The bodies mix readable and unreadable ones: unknown members to skip, nulls in optional
  // fields, the largest 32-bit delay, a repeated name, and a wrong type in one field at a time.
  for (const char* body : {
           R"({"proxies":{}})",
           R"({"other":[1,{"k":null}],"proxies":{"a":{"name":"a","type":"ss","udp":true,)"
           R"("xudp":null,"tfo":false,"hidden":true,"icon":"i","history":[{"time":"t",)"
           R"("delay":4294967295}],"extra":{"x":1}},"G":{"name":"G","type":"Selector",)"
           R"("all":["a","b"],"now":"a","history":[]}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[],"all":null,"now":null}}})",
           R"({"proxies":{"a":{"type":"ss","history":[]},"a":{"name":"a","type":"ss",)"
           R"("history":[]}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[],"udp":"yes"}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[],"all":[1]}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[],"now":3}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":null}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[{"delay":1}]}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[{"time":"t"}]}}})",
           R"({"proxies":{"a":{"name":"a","type":"ss","history":[{"time":"t","delay":-1}]}}})",
           R"({"proxies":[]})",
           R"({"proxy":{}})",
           R"([])",
       }) {
    SCOPED_TRACE(body);
    // Whole results are compared, so for a body that both readers refuse the errors must be equal
    // too. A change to the wording in one reader has to be made in the other.
    EXPECT_EQ(core::api::parse_proxies_response(body),
              core::api::detail::parse_proxies_with_tree(body));
  }
  // An earlier entry that does not read is replaced by the later one.
  auto read = core::api::parse_proxies_response(
      R"({"proxies":{"a":{"type":"ss","history":[]},"a":{"name":"a","type":"ss","history":[]}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->proxies.at("a").name, "a");
}

// GET /proxies of the real core: the built-ins with the members it adds to
// every entry.
constexpr const char* kCoreProxies =
    R"({"proxies":{)"
    R"("COMPATIBLE":{"alive":true,"extra":{},"history":[],"id":"","mptcp":false,)"
    R"("name":"COMPATIBLE","smux":false,"tfo":false,"type":"Compatible","udp":false,)"
    R"("uot":false,"xudp":false},)"
    R"("DIRECT":{"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":"",)"
    R"("interface":"","mptcp":false,"name":"DIRECT","routing-mark":0,"smux":false,)"
    R"("tfo":false,"type":"Direct","udp":true,"uot":false,"xudp":false},)"
    R"("PASS":{"alive":true,"extra":{},"history":[],"id":"","name":"PASS","tfo":false,)"
    R"("type":"Pass","udp":true,"xudp":false},)"
    R"("REJECT":{"alive":true,"extra":{},"history":[],"id":"","name":"REJECT","tfo":false,)"
    R"("type":"Reject","udp":true,"xudp":false},)"
    R"("REJECT-DROP":{"alive":true,"extra":{},"history":[],"id":"","name":"REJECT-DROP",)"
    R"("tfo":false,"type":"RejectDrop","udp":true,"xudp":false},)"
    R"("HK 01":{"alive":true,"extra":{"https://t/generate_204":{"alive":true,)"
    R"("history":[{"time":"2025-01-01T00:00:00.1+08:00","delay":88}]}},)"
    R"("history":[{"time":"2025-01-01T00:00:00.1+08:00","delay":88}],"id":"x",)"
    R"("name":"HK 01","tfo":false,"type":"Shadowsocks","udp":true,"xudp":true},)"
    R"("Proxy":{"alive":true,"all":["HK 01","DIRECT"],"expectedStatus":"*","extra":{},)"
    R"("fixed":"","hidden":false,"history":[],"icon":"","name":"Proxy","now":"HK 01",)"
    R"("testUrl":"https://t/generate_204","type":"Selector","udp":true,"xudp":false},)"
    R"("GLOBAL":{"alive":true,"all":["DIRECT","REJECT","REJECT-DROP","PASS","COMPATIBLE",)"
    R"("Proxy","HK 01"],"expectedStatus":"*","extra":{},"fixed":"","hidden":true,)"
    R"("history":[],"icon":"","name":"GLOBAL","now":"DIRECT","testUrl":"",)"
    R"("type":"Selector","udp":true,"xudp":false}}})";

TEST_F(ProxyCommandsTest, TheCoresBuiltInsAreListedAsProxiesAndGlobalAsAGroup) {
  fake_.reply("GET /proxies", 200, kCoreProxies);
  auto all = get_proxies();
  ASSERT_TRUE(all) << all.error().display();
  std::set<std::string> names;
  for (const auto& [name, node] : all->items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"COMPATIBLE", "DIRECT", "PASS", "REJECT", "REJECT-DROP",
                                          "HK 01", "Proxy", "GLOBAL"}));
  EXPECT_EQ((*all)["REJECT-DROP"]["type"], "RejectDrop");
  // Latency comes from the history alone. DIRECT has an empty one, so it stays null although the
  // core says the entry is alive.
  EXPECT_EQ((*all)["DIRECT"]["latency"], nullptr);
  EXPECT_EQ((*all)["HK 01"]["latency"], 88);
  EXPECT_EQ((*all)["HK 01"]["alive"], true);

  auto groups = get_proxy_groups();
  ASSERT_TRUE(groups) << groups.error().display();
  ASSERT_EQ(groups->size(), 2u);  // GLOBAL lists Proxy, not itself
  // Proxy comes first because GLOBAL's "all" names it. Its empty icon stays an empty string; only
  // an absent icon becomes null.
  EXPECT_EQ((*groups)[0].dump(),
            R"({"name":"Proxy","type":"Selector","now":"HK 01","all":["HK 01","DIRECT"],)"
            R"("hidden":false,"icon":""})");
  // GLOBAL is marked hidden in the listing and is still returned. The command passes the flag on
  // and leaves filtering to the caller.
  EXPECT_EQ((*groups)[1]["name"], "GLOBAL");
  EXPECT_EQ((*groups)[1]["now"], "DIRECT");

  auto members = get_group_proxies("GLOBAL");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 7u);
  EXPECT_EQ((*members)[2]["name"], "REJECT-DROP");
}

TEST_F(ProxyCommandsTest, NamesWithPercentSignsReachTheCoreIntact) {
  const char* names[] = {"50%", "%41", "x%2Fy", "HK 01", "a/b", "香港 01"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string n = name;
    // Building the record through Json rather than by joining strings keeps it valid for whatever
    // characters a name holds.
    Json info = {{"name", n}, {"type", "ss"}, {"history", Json::array()}};
    fake_.reply("GET /proxies/" + n, 200, info.dump());
    auto got = get_proxy(n);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ((*got)["name"], n);

    fake_.reply("PUT /proxies/" + n, 204);
    // The same name serves as group and as member to test both routes: in the path it is
    // percent-encoded twice, in the body it travels as plain JSON text.
    EXPECT_TRUE(select_proxy(n, n));
    EXPECT_EQ(fake_.requests().back().body, Json({{"name", n}}).dump());
  }
}

TEST_F(ProxyCommandsTest, SelectProxySendsTheMemberAsJson) {
  fake_.reply("PUT /proxies/My Group", 204);
  // Capturing has to start before the command runs, because its first line is logged before the
  // request's outcome is known.
  auto logs = test_support::capture_log_lines("pexora_lib::commands::proxy");
  // The quotes and the backslash would break a body put together by hand. They must arrive escaped
  // in the JSON, while the log lines show the name as given.
  auto ok = select_proxy("My Group", R"(a "q" \ b)");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, Json(nullptr));
  auto seen = fake_.requests().back();
  EXPECT_EQ(seen.target, "/proxies/My%2520Group");
  EXPECT_EQ(seen.body, R"({"name":"a \"q\" \\ b"})");
  EXPECT_EQ(seen.content_type, "application/json");
  // The lines are read before the refused selection below, which goes through the same command and
  // would add its own.
  EXPECT_EQ(logs->lines(),
            (std::vector<std::string>{R"(INFO Selecting proxy: a "q" \ b in group: My Group)",
                                      R"(INFO Proxy selected: a "q" \ b in group: My Group)"}));

  fake_.reply("PUT /proxies/G", 400, "Must be a Selector");
  auto refused = select_proxy("G", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), px::ErrorCode::E3003);
  // Unlike the reading calls, the API layer already answers E3003 for a refused selection. Its
  // text joins the status line and the controller's raw body, which here is not JSON.
  auto inner = core::api::select_core_proxy(core::core_manager()->api_client(), "G", "x");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(inner.error().text(), "选择代理失败: 400 Bad Request - Must be a Selector");
}

}  // namespace
}  // namespace pexora::commands
