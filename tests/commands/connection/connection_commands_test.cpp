// The connection views, closes and dump against a fake controller.
#include "commands/connection/connection_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "core/api/connections.h"
#include "core/manager.h"
#include "support/error_records.h"
#include "support/log_lines.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

using app::Json;
using test_support::AimedController;
using test_support::closed_base_url;

// Splices one connection record together as JSON text, so a test can serve shapes a typed builder
// would not allow. Only chains goes in as raw JSON, brackets included; the other arguments land
// between quotes unescaped, so a quote or backslash in them would break the record. The ports 5000
// and 443, the counters 10 and 20 and the start time are fixed here and repeated in the expected
// texts below.
std::string connection(const std::string& id, const std::string& host, const std::string& dest,
                       const std::string& chains, const std::string& rule = "Match",
                       const std::string& payload = "") {
  // An empty host leaves the member out instead of sending an empty string. Otherwise the piece
  // carries its own trailing comma, so the dnsMode member can follow it in both cases.
  std::string host_member = host.empty() ? "" : R"("host":")" + host + R"(",)";
  return R"({"id":")" + id + R"(","metadata":{"network":"tcp","type":"HTTP",)" +
         R"("sourceIP":"127.0.0.1","destinationIP":")" + dest +
         R"(","sourcePort":"5000","destinationPort":"443",)" + host_member +
         R"("dnsMode":"normal","process":"p"},"upload":10,"download":20,)" +
         R"("start":"2026-01-01T00:00:00Z","chains":)" + chains + R"(,"rule":")" + rule +
         R"(","rulePayload":")" + payload + R"("})";
}

// Fixture for the tests that go through the commands: the replies registered on fake_ are what the
// manager's client receives. Records are served as text, so the reader is exercised along with the
// command.
class ConnectionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::ensure_test_paths(); }
  // Both arguments are raw JSON text. The list may be "null" as well as an array, and memory has
  // to bring its own leading comma; passing "" drops the member. A second call replaces the reply
  // registered for the same route, which is how one test can go from no connections to three.
  void serve(const std::string& list, const std::string& memory = R"(,"memory":77)") {
    fake_.reply("GET /connections", 200,
                R"({"downloadTotal":200,"uploadTotal":100,"connections":)" + list + memory + "}");
  }
  // Three records that differ in what the filters and the dump look at: c1 has a mixed-case host
  // and a domain rule, c2 has no host but an address rule, c3 has Proxy in the middle of its chain
  // and falls back to the default rule "Match" with an empty payload.
  void serve_three() {
    serve("[" +
          connection("c1", "www.Google.com", "1.1.1.1", R"(["HK","Proxy"])", "DomainSuffix",
                     "google.com") +
          "," + connection("c2", "", "91.108.4.1", R"(["DIRECT"])", "IPCIDR", "91.108.0.0/16") +
          "," + connection("c3", "api.telegram.org", "2.2.2.2", R"(["A","Proxy","B"])") + "]");
  }
  // Keeps the order of the list, so comparing the result with an expected vector checks the order
  // as well as the selection.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& c : list) out.push_back(c["id"]);
    return out;
  }
  AimedController fake_;
};

TEST_F(ConnectionCommandsTest, GetConnectionsWritesTheFrontEndRecords) {
  // The empty host is left out of the served record, yet the reply below has to show it as an
  // empty string. In the same way the served process "p" does not turn into a processPath, which
  // stays null.
  serve("[" + connection("c1", "", "1.2.3.4", R"(["a","b"])", "Rule", "pay") + "]");
  auto out = get_connections();
  ASSERT_TRUE(out) << out.error().display();
  // Compared as text, so the order of the members is part of what is held fixed here, not just
  // their values.
  EXPECT_EQ(out->text,
            R"({"connections":[{"id":"c1","host":"","destinationIp":"1.2.3.4",)"
            R"("destinationPort":"443","sourceIp":"127.0.0.1","sourcePort":"5000",)"
            R"("network":"tcp","connType":"HTTP","rule":"Rule","rulePayload":"pay",)"
            R"("chains":["a","b"],"upload":10,"download":20,"uploadSpeed":0,"downloadSpeed":0,)"
            R"("start":"2026-01-01T00:00:00Z","processPath":null,"dnsMode":"normal"}],)"
            R"("uploadTotal":100,"downloadTotal":200,"memory":77,"count":1})");
  EXPECT_EQ(get_connection_stats()->dump(),
            R"({"activeCount":1,"uploadTotal":100,"downloadTotal":200,"memory":77})");
}

TEST_F(ConnectionCommandsTest, NullListAndMissingMemory) {
  // A null list together with no memory member: the list must come out as an empty array with
  // count 0, while the absent memory must come out as null, not as 0.
  serve("null", "");
  EXPECT_EQ(get_connections()->text,
            R"({"connections":[],"uploadTotal":100,"downloadTotal":200,"memory":null,"count":0})");
  EXPECT_EQ(get_connection_stats()->dump(),
            R"({"activeCount":0,"uploadTotal":100,"downloadTotal":200,"memory":null})");
  // An empty filter matches any record, so an empty array here can come only from the null list.
  // The filters have to give an array in that case too, not null and not an error.
  EXPECT_EQ(get_connections_by_host("")->dump(), "[]");
  EXPECT_EQ(get_connections_by_rule("")->dump(), "[]");
  EXPECT_EQ(get_connections_by_proxy("")->dump(), "[]");
}

// The reply as it was built before it was written as text: a tree of the
// front-end records.
Json reply_tree(const core::api::ConnectionsResponse& r) {
  // Starts as an array, so an absent connection list gives [] where a default Json value would
  // give null.
  Json list = Json::array();
  if (r.connections) {
    for (const core::api::Connection& c : *r.connections) list.push_back(connection_info_json(c));
  }
  Json out = Json::object();
  // Taken before the move below: a moved-from Json is null and has size 0, so reading it
  // afterwards would report no connections.
  const std::size_t count = list.size();
  out["connections"] = std::move(list);
  out["uploadTotal"] = r.upload_total;
  out["downloadTotal"] = r.download_total;
  out["memory"] = r.memory ? Json(*r.memory) : Json(nullptr);
  out["count"] = count;
  return out;
}

// Holds the directly written text to the tree of the same parsed reply, byte for byte. A member
// added to one of the two builders has to be added to the other at the same place.
TEST(ConnectionsReplyText, AgreesWithTheTreeReply) {
  // The record that strains the writer: the largest 64-bit counter, a path with backslashes and
  // quotes, control characters with and without a short escape, U+2028, a slash, and text beyond
  // ASCII including a flag made of two code points.
  const std::string full =
      R"({"id":"a","metadata":{"network":"udp","type":"Tun","sourceIP":"10.0.0.2",)"
      R"("destinationIP":"::1","sourcePort":"1","destinationPort":"53","host":"例え.jp",)"
      R"("dnsMode":"fake-ip","processPath":"C:\\Program Files\\x \"y\".exe"},)"
      R"("upload":18446744073709551615,"download":0,"start":"2026-01-01T00:00:00Z",)"
      R"("chains":["🇭🇰 HK 01","Proxy\n\t\u0001\u001f\u2028/"],"rule":"Match","rulePayload":""})";
  // The optional members host, dnsMode, processPath and process are missing here, and the strings
  // and the chain list are empty, so the defaults of both builders are compared.
  const std::string sparse =
      R"({"id":"b","metadata":{"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"",)"
      R"("sourcePort":"","destinationPort":""},"upload":1,"download":2,"start":"",)"
      R"("chains":[],"rule":"","rulePayload":""})";
  // Bytes that are not UTF-8, which the reader repairs.
  const std::string repaired =
      "{\"id\":\"c\xFF\",\"metadata\":{\"network\":\"tcp\",\"type\":\"HTTP\",\"sourceIP\":\"\","
      "\"destinationIP\":\"\",\"sourcePort\":\"\",\"destinationPort\":\"\",\"host\":\"w\xE4\xB8w\"}"
      ","
      "\"upload\":1,\"download\":2,\"start\":\"\",\"chains\":[\"\xC0\x80\"],\"rule\":\"\","
      "\"rulePayload\":\"\"}";
  // Leaves the object open after "connections":, so each body below supplies the list, decides
  // whether memory follows, and closes the object.
  const std::string head = R"({"downloadTotal":5,"uploadTotal":7,"connections":)";
  // The bodies cover one record, several records with commas between them, an empty list, a null
  // list and a repaired record, with memory given as 9, as 0 and not at all. A memory of 0 must
  // stay a number, apart from the null of a missing one.
  const std::vector<std::string> bodies = {
      head + "[" + full + "]," + R"("memory":9})",
      head + "[" + sparse + "," + full + "," + sparse + "]}",
      head + "[]}",
      head + R"(null,"memory":0})",
      head + "[" + repaired + "]}",
  };
  for (const std::string& body : bodies) {
    auto parsed = core::api::read_connections_reply(body);
    ASSERT_TRUE(parsed) << parsed.error();
    const Json tree = reply_tree(*parsed);
    const std::string text = connections_reply_text(*parsed);
    // The arguments ask for compact output with non-ASCII text left as it is. The replace handler
    // matters for bytes that are not UTF-8: with the default strict handler nlohmann's dump would
    // throw.
    EXPECT_EQ(text, tree.dump(-1, ' ', false, Json::error_handler_t::replace)) << body;
    // Reading the text back shows that it is valid JSON with the same content, which helps to tell
    // a difference in spelling from a difference in data when the line above fails.
    EXPECT_EQ(Json::parse(text), tree) << body;
  }

  // Records that are not UTF-8 (the reader repairs them; a record built
  // elsewhere may not be): U+FFFD where the tree's writer puts it.
  core::api::ConnectionsResponse raw;
  // Filled in by hand, so the strings reach the writer without passing through the reader.
  core::api::Connection c;
  c.id = "xÿy";
  c.metadata.host = "ä¸";
  c.metadata.process_path = "ok";
  c.chains = {"í ", "fine"};
  // The same record twice, so the separator between two such records is compared too.
  raw.connections = std::vector<core::api::Connection>{c, c};
  raw.memory = 3;
  EXPECT_EQ(connections_reply_text(raw),
            reply_tree(raw).dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST_F(ConnectionCommandsTest, FiltersKeepTheCoresOrder) {
  serve_three();
  // The host, rule and proxy filters share one signature, so a plain function pointer lets a
  // single table drive all three. The what text labels a failing row.
  struct Case {
    const char* what;
    std::expected<Json, px::AppError> (*fn)(std::string);
    const char* arg;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"host, case folded", get_connections_by_host, "GOOGLE.COM", {"c1"}},
      {"host, part of a name", get_connections_by_host, "telegram", {"c3"}},
      {"host, empty matches all", get_connections_by_host, "", {"c1", "c2", "c3"}},
      {"rule substring", get_connections_by_rule, "Domain", {"c1"}},
      {"rule payload", get_connections_by_rule, "91.108", {"c2"}},
      {"rule is case-sensitive", get_connections_by_rule, "domainsuffix", {}},
      {"proxy first, middle or last", get_connections_by_proxy, "Proxy", {"c1", "c3"}},
      {"proxy substring", get_connections_by_proxy, "DIR", {"c2"}},
      {"proxy is case-sensitive", get_connections_by_proxy, "proxy", {}},
      {"proxy, empty matches all", get_connections_by_proxy, "", {"c1", "c2", "c3"}},
  };
  for (const Case& c : cases) {
    auto out = c.fn(c.arg);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(ids(*out), c.expected) << c.what;
  }
}

// Two kinds of failure, a reply that cannot be read and a controller that cannot be reached, both
// have to surface as errors from the commands.
TEST_F(ConnectionCommandsTest, FailuresAreE3003) {
  fake_.reply("GET /connections", 200, R"({"uploadTotal":1})");  // no downloadTotal
  auto bad = get_connections();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), px::ErrorCode::E3003);
  // The message has to name the missing member, so that a changed reply can be recognised from the
  // error text alone.
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("downloadTotal"));
  // From here on requests go to an address where nothing answers, so the listing itself fails.
  core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  EXPECT_FALSE(get_connection_stats());
  EXPECT_FALSE(get_connections_by_host("x"));
  EXPECT_FALSE(close_all_connections());
  // Closing by host needs the list first. A failed listing must be an error, not a count of 0,
  // which would read as "nothing matched".
  EXPECT_FALSE(close_connections_by_host("x"));
  // The dump puts its own prefix before the cause, unlike the views above, so its text is checked
  // apart.
  auto dump = dump_connections_debug();
  ASSERT_FALSE(dump);
  EXPECT_TRUE(dump.error().text().starts_with("Failed to get connections: "))
      << dump.error().text();
}

TEST_F(ConnectionCommandsTest, CloseConnectionEncodesTheIdAsOneSegment) {
  // The fake matches routes by the decoded path, so the reply is registered with the plain id. The
  // request's target still holds the encoded form, which is what the check below reads.
  fake_.reply("DELETE /connections/a/b c", 204);
  auto ok = close_connection("a/b c");
  ASSERT_TRUE(ok) << ok.error().display();
  // The slash inside the id must become %2F. Sent as it is, it would split the id into two path
  // segments and address something else.
  EXPECT_EQ(fake_.requests().back().target, "/connections/a%2Fb%20c");
  // Dot segments would be resolved away on the way: ".." must not become
  // "DELETE /", nor "." "DELETE /connections/" (close every connection).
  for (const std::string id : {".", ".."}) {
    // Registered undecorated for the same reason as above; the encoded dots decode to this path. A
    // dot is allowed unescaped in a URL, so ordinary percent encoding would leave these ids alone.
    fake_.reply("DELETE /connections/" + id, 204);
    ASSERT_TRUE(close_connection(id)) << id;
    EXPECT_EQ(fake_.requests().back().target, id == "." ? "/connections/%2E" : "/connections/%2E%2E");
  }

  // No reply is registered for this id, so the fake answers 404. Calling the API function directly
  // shows its own text, while the command below is checked for the code it reports.
  auto missing = core::api::close_core_connection(core::core_manager()->api_client(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "关闭连接失败: 404 Not Found");
  EXPECT_EQ(close_connection("x").error().code(), px::ErrorCode::E3003);
}

TEST_F(ConnectionCommandsTest, CloseAllCountsTheSnapshotAndStillDeletes) {
  // With a null list the count is 0, but the DELETE must go out all the same: connections may have
  // opened since the list was read.
  serve("null");
  fake_.reply("DELETE /connections", 204);
  EXPECT_EQ(close_all_connections().value(), 0u);
  EXPECT_EQ(fake_.count("DELETE", "/connections"), 1u);
  serve_three();
  // The number comes from the list read before the DELETE, since the 204 reply carries no body to
  // count from.
  EXPECT_EQ(close_all_connections().value(), 3u);
  // The listing still succeeds with three records here, so a failed DELETE has to win over a count
  // that is already known.
  fake_.reply("DELETE /connections", 500);
  EXPECT_EQ(close_all_connections().error().code(), px::ErrorCode::E3003);
}

TEST_F(ConnectionCommandsTest, CloseByHostClosesEachMatchOneAtATime) {
  serve_three();
  // Registered for c1 alone; the closes of the other two meet the fake's default answer.
  fake_.reply("DELETE /connections/c1", 204);
  // c2 and c3 get 404: counted all the same.
  EXPECT_EQ(close_connections_by_host("").value(), 3u);
  // One request for each id shows that the matches are closed singly and that a 404 neither stops
  // the loop nor causes a second try.
  for (const char* id : {"/connections/c1", "/connections/c2", "/connections/c3"}) {
    EXPECT_EQ(fake_.count("DELETE", id), 1u) << id;
  }
  // The request log goes on growing through the test, so the second call is measured as a
  // difference.
  auto before = fake_.requests().size();
  EXPECT_EQ(close_connections_by_host("nothing").value(), 0u);
  EXPECT_EQ(fake_.requests().size(), before + 1);  // the GET only
}

TEST_F(ConnectionCommandsTest, DumpListsEveryConnectionAndTheTelegramOnes) {
  serve_three();
  // Has to be in place before the dump runs. The filter is the log target, so lines from other
  // parts, such as the API client, do not shift the indexes used below.
  auto logs = test_support::capture_log_lines("pexora_lib::commands::connection");
  auto dump = dump_connections_debug();
  ASSERT_TRUE(dump) << dump.error().display();
  // c2 is listed among the Telegram connections although it has no host, so it is not found by
  // name; c3 is found by its host. The empty payload of c3 leaves two spaces after "Match", and
  // its chain is joined in the order served.
  EXPECT_EQ(*dump,
            "=== Mihomo Connections Dump ===\nTotal: 3\nUpload: 100 bytes\nDownload: 200 bytes\n\n"
            "[tcp] HTTP 127.0.0.1:5000 -> 1.1.1.1:443 | rule: DomainSuffix google.com | chains: "
            "HK -> Proxy | up/down: 10/20 | dns: normal\n"
            "[tcp] HTTP 127.0.0.1:5000 -> 91.108.4.1:443 | rule: IPCIDR 91.108.0.0/16 | chains: "
            "DIRECT | up/down: 10/20 | dns: normal\n"
            "[tcp] HTTP 127.0.0.1:5000 -> 2.2.2.2:443 | rule: Match  | chains: A -> Proxy -> B | "
            "up/down: 10/20 | dns: normal\n"
            "\n=== Found 2 Telegram connections ===\n"
            "  TG:  -> 91.108.4.1:443 | rule: IPCIDR 91.108.0.0/16 | proxy: DIRECT | dns: normal\n"
            "  TG: api.telegram.org -> 2.2.2.2:443 | rule: Match  | proxy: A -> Proxy -> B | dns: "
            "normal\n");
  auto lines = logs->lines();
  // Stops the test here when nothing was captured, because front() and the indexes below would
  // read beyond an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO === [DEBUG] Dumping all connections ===");
  EXPECT_EQ(lines[1],
            "INFO [DEBUG] Total connections: 3, upload: 100, download: 200, memory: Some(77)");
  // Index 5 follows from the three connections served: the opening line is 0, the totals are 1,
  // and 2 to 4 lie between the totals and this heading.
  EXPECT_EQ(lines[5], "INFO [DEBUG] === Found 2 Telegram connections ===");
  EXPECT_EQ(lines.back(), "INFO === [DEBUG] Dump complete ===");
}

TEST_F(ConnectionCommandsTest, DumpWithoutTelegramWarns) {
  // The capital T is deliberate: the dump's search by name is case-sensitive, so this host does
  // not count, although the host filter above would find it under "telegram". Memory is left out
  // so that the log shows None.
  serve("[" + connection("c1", "Telegram.example", "1.1.1.1", "[]") + "]", "");
  auto logs = test_support::capture_log_lines("pexora_lib::commands::connection");
  auto dump = dump_connections_debug();
  ASSERT_TRUE(dump);
  const std::string tail =
      "\n=== No Telegram connections found! ===\nTelegram traffic may not be captured by TUN.\n";
  // Fixes the byte length of the closing text: 40 bytes for the heading with its two line breaks
  // and 45 for the sentence with its own.
  EXPECT_EQ(tail.size(), 85u);
  EXPECT_TRUE(dump->ends_with(tail));
  auto lines = logs->lines();
  EXPECT_EQ(lines[1],
            "INFO [DEBUG] Total connections: 1, upload: 100, download: 200, memory: None");
  // The warning comes just before the closing line. It is a single record with a line break
  // inside, so it takes up one entry.
  EXPECT_EQ(lines[lines.size() - 2],
            "WARN [DEBUG] === No Telegram connections found! ===\nTelegram traffic may not be "
            "captured by TUN.");
}

TEST(ConnectionRecords, AMissingRulePayloadReadsAsEmpty) {
  std::string one = connection("a", "h.example", "1.2.3.4", R"(["DIRECT"])");
  // Removes the member together with the comma before it, which keeps the rest valid JSON.
  // Removing just the member would test a syntax error instead.
  one.erase(one.find(R"(,"rulePayload":"")"), std::string_view(R"(,"rulePayload":"")").size());
  auto parsed = core::api::parse_connections_response(
      R"({"downloadTotal":1,"uploadTotal":2,"connections":[)" + one + "]}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->connections.has_value());
  ASSERT_EQ(parsed->connections->size(), 1U);
  EXPECT_EQ((*parsed->connections)[0].rule_payload, "");
}

TEST(ConnectionRecords, ReadsTheCoresShapes) {
  const std::string one = connection("a", "h.example", "1.2.3.4", R"(["DIRECT"])");
  // Swaps one piece of a good record and wraps the result in a complete reply, so a row differs
  // from a readable body in a single place. The piece has to occur in the record as spelled: if
  // find comes back with npos, replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string c = one;
    c.replace(c.find(from), from.size(), to);
    return R"({"downloadTotal":1,"uploadTotal":2,"connections":[)" + c + "]}";
  };
  struct Case {
    std::string body;
    bool ok;
    // Tells a list that is missing or null (no value) from an empty one (0). Rows that must fail
    // leave it empty, and it is not looked at for them.
    std::optional<std::size_t> count;
  };
  // What the rows fix: ports are strings, so 5000 as a number fails. An optional member may be
  // missing, but null is accepted for process and not for host. Totals must be unsigned integers
  // that fit 64 bits: -1, 1.0 and 18446744073709551616 fail, one less than the last is read.
  // Unknown members are skipped, yet a repeated name fails even when it is unknown.
  const Case cases[] = {
      {R"({"downloadTotal":10,"uploadTotal":20,"connections":null,"memory":null})", true,
       std::nullopt},
      {R"({"downloadTotal":10,"uploadTotal":20})", true, std::nullopt},
      {R"({"downloadTotal":10,"uploadTotal":20,"connections":[]})", true, 0},
      {with(R"("sourcePort":"5000")", R"("sourcePort":"0")"), true, 1},
      {with(R"("sourcePort":"5000")", R"("sourcePort":5000)"), false, {}},
      {with(R"("destinationPort":"443")", R"("destinationPort":443)"), false, {}},
      {with(R"("host":"h.example")", R"("host":null)"), false, {}},
      {with(R"("host":"h.example",)", ""), true, 1},
      {R"({"downloadTotal":-1,"uploadTotal":20})", false, {}},
      {R"({"uploadTotal":20})", false, {}},
      {R"({"downloadTotal":1.0,"uploadTotal":20})", false, {}},
      {R"({"downloadTotal":18446744073709551616,"uploadTotal":20})", false, {}},
      {R"({"downloadTotal":18446744073709551615,"uploadTotal":20,"memory":0})", true,
       std::nullopt},
      {R"({"downloadTotal":1,"uploadTotal":2,"connections":{}})", false, {}},
      {R"({"downloadTotal":1,"uploadTotal":2,"memory":"1"})", false, {}},
      {R"({"downloadTotal":1,"uploadTotal":2,"extra":{"x":[1,{"y":null}]}})", true,
       std::nullopt},
      {R"({"downloadTotal":1,"uploadTotal":2,"extra":1,"extra":2})", false, {}},
      {R"({"downloadTotal":1,"uploadTotal":2,"downloadTotal":1})", false, {}},
      {with(R"("process":"p")", R"("process":null)"), true, 1},
      {with(R"("process":"p")", R"("process":7)"), false, {}},
      {with(R"("process":"p")", R"("process":"p","processPath":"/x","specialProxy":"s")"), true,
       1},
      {with(R"("dnsMode":"normal",)", ""), true, 1},
      {with(R"("rule":"Match")", R"("rule":null)"), false, {}},
      {with(R"("rulePayload":"")", R"("rulePayload":null)"), false, {}},
      {with(R"(["DIRECT"])", R"(["DIRECT",1])"), false, {}},
      {with(R"(["DIRECT"])", "null"), false, {}},
      {with(R"("upload":10)", R"("upload":10,"upload":11)"), false, {}},
      {with(R"("network":"tcp",)", ""), false, {}},
      {with(R"("id":"a",)", ""), false, {}},
      {with(R"("id":"a")", R"("id":"\u00e9\ud83d\ude00\n")"), true, 1},
      {R"({"downloadTotal":1,"uploadTotal":2,"connections":[7]})", false, {}},
      {"[]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The text of the error is compared too, since both sides are expected values with a string as
    // the error.
    auto read = core::api::parse_connections_response(c.body);
    // The fast reading gives what the tree reader gives, faults included.
    EXPECT_EQ(read, core::api::detail::parse_connections_with_tree(c.body));
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
    if (!c.ok) continue;
    // Presence is compared before size, so neither optional is dereferenced while empty.
    ASSERT_EQ(read->connections.has_value(), c.count.has_value());
    if (c.count) {
      EXPECT_EQ(read->connections->size(), *c.count);
    }
  }
}

TEST_F(ConnectionCommandsTest, SnapshotReadsBytesThatAreNotUtf8AsReplacements) {
  // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte character that the following "h" does
  // not complete. Each becomes one U+FFFD, and the "h" must survive, not be swallowed as the
  // second byte. The hex escape ends in time because "h" is not a hex digit.
  serve("[" + connection("c1", "bad\xFF\xC3host", "1.2.3.4", R"(["A"])") + "]");
  auto snapshot = core::api::fetch_core_connections(core::core_manager()->api_client());
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  ASSERT_TRUE(snapshot->connections);
  EXPECT_EQ((*snapshot->connections)[0].metadata.host, "bad\uFFFD\uFFFDhost");
}

TEST_F(ConnectionCommandsTest, SnapshotFailuresAreE4003AndOnlyABadBodyIsLogged) {
  // Separates a reply that was accepted but cannot be read from one the controller refused:
  // refusal is null for the first kind and holds the expected cause for the second.
  struct Case {
    int status;
    const char* body;
    const char* refusal;  // the cause of a refused reply; none for a bad body
  };
  // The second body is a complete object followed by a stray "x", so reading must not stop at the
  // closing brace. Of the two refusals, the first shows the body's message appended after the
  // status; the other has no message, so the status stands alone.
  const Case cases[] = {
      {200, R"({"uploadTotal":1})", nullptr},
      {200, R"({"downloadTotal":1,"uploadTotal":2} x)", nullptr},
      {401, R"({"message":"Unauthorized"})",
       "the controller answered 401 Unauthorized: Unauthorized"},
      // A refusal is one even when its body would read.
      {401, R"({"downloadTotal":1,"uploadTotal":2})", "the controller answered 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.reply("GET /connections", c.status, c.body);
    // Created anew for each case, so the record count below covers this one request.
    test_support::LogCapture logs;
    auto snapshot = core::api::fetch_core_connections(core::core_manager()->api_client());
    ASSERT_FALSE(snapshot);
    // The API layer reports E4003; the commands built on it report E3003 for the same unreadable
    // body, as FailuresAreE3003 shows.
    EXPECT_EQ(snapshot.error().code(), px::ErrorCode::E4003);
    const auto records = logs.records();
    // A refusal is told through the error's cause and leaves the log empty.
    if (c.refusal) {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(test_support::cause_text(snapshot.error()), c.refusal);
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].target, "pexora_lib::core::api");
    // The expected reason is taken from parsing the same body again, so a change in the parser's
    // wording does not need a change here.
    EXPECT_EQ(records[0].message, "[get_connections] Parse error: " +
                                      core::api::parse_connections_response(c.body).error());
  }
}

}  // namespace
}  // namespace pexora::commands
