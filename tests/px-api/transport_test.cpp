// The request core against a panel on loopback: routes, headers, the status
// and envelope rules, transport failures and the whole-request time-outs.
#include "px/api/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px-api/panel_test_peer.h"
#include "support/error_records.h"
#include "support/log_lines.h"

namespace px::api {
namespace {

using namespace std::chrono_literals;
using test::TestPanel;
using ::testing::Contains;
using ::testing::HasSubstr;

// Covers the three shapes a join can meet: one slash on each side, none on either, and several on
// both. Each ends with a single slash at the seam, so an empty base still gives a path that starts
// with a slash.
TEST(JoinApiUrl, CollapsesSlashesAtTheJoin) {
  EXPECT_EQ(join_api_url("/api/", "/user/info"), "/api/user/info");
  EXPECT_EQ(join_api_url("", "user/info"), "/user/info");
  EXPECT_EQ(join_api_url("/api///", "///user/info"), "/api/user/info");
}

TEST(DirectApiClient, RouteTrimsTheBaseWhileApiBaseStaysAsGiven) {
  // No request is sent in this test, so the HTTP client can be null and the one-second limit plays
  // no part.
  auto client = direct_api_client("https://h.test//", "/api", nullptr, 1s);
  EXPECT_EQ(std::get<DirectTransport>(client.transport).base_url, "https://h.test");
  // The trimmed text is held in the transport, while api_base keeps both trailing slashes, so the
  // two must not be compared as if they were equal.
  EXPECT_EQ(client.api_base, "https://h.test//");
  EXPECT_EQ(direct_request_url(client, "/passport/auth/login"),
            "https://h.test/api/passport/auth/login");
  client.api_path = "";
  EXPECT_EQ(direct_request_url(client, "user/info"), "https://h.test/user/info");
}

TEST(BuildApiHeaders, KeepsOrderAndDropsControlBytes) {
  // The tab is a control byte that header values may hold, so it has to come through unchanged.
  auto headers = build_api_headers("Bearer a\tb", kJsonContentType, kLoginAcceptLanguage);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>("Authorization", "Bearer a\tb")));
  EXPECT_EQ(headers[1].first, "Content-Type");
  EXPECT_EQ(headers[2].first, "Accept-Language");

  // The explicit length 3 matters for the last value: without it the string would end at the zero
  // byte and hold just "a", which is a usable header value.
  for (std::string bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    // One bad byte drops the whole Authorization header instead of being cut out of it, so only
    // Content-Type is left.
    auto only = build_api_headers(bad, kJsonContentType);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].first, "Content-Type");
  }
  // Empty values and bytes from 0x80 up are usable.
  EXPECT_EQ(build_api_headers("", std::nullopt).size(), 1u);
  // Where char is signed these two bytes are negative, so a bare comparison with 0x20 would take
  // them for control bytes.
  EXPECT_EQ(build_api_headers("\xc3\xa9", std::nullopt).size(), 1u);
}

TEST(ApiRequest, DirectRouteJoinsApiPathAndSendsAuthDataUnchanged) {
  TestPanel panel;
  // The panel finds an answer by method and full path. A wrongly joined URL would get its 404,
  // which api_get hands back as a value, so the status check below is needed besides has_value().
  panel.answer("GET /api/v1/user/info", 200, R"({"data":{"ok":1}})");
  auto response = api_get(panel.client(), "auth-data-value", "/user/info");
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body["data"]["ok"], 1);
  auto seen = panel.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/user/info");
  // Indexing the map adds an empty string for a missing header, so this line fails cleanly if none
  // was sent. Absence is tested with count() instead.
  EXPECT_EQ(seen[0].headers["Authorization"], "auth-data-value");
  EXPECT_EQ(seen[0].headers.count("Content-Type"), 0u);
}

TEST(ApiRequest, PostSendsCompactBodyWithSortedKeysAndJsonType) {
  TestPanel panel;
  panel.answer("POST /api/v1/user/order/save", 200, R"({"data":"T1"})");
  // The keys are set out of order on purpose: nlohmann::json keeps object keys sorted, so plan_id,
  // set first, is sent last. An insertion-ordered type would change the bytes expected below.
  nlohmann::json body;
  body["plan_id"] = -5;
  body["period"] = "month_price";
  body["coupon_code"] = "";
  auto response = api_post_json(panel.client(), "A", "/user/order/save", body);
  ASSERT_TRUE(response.has_value());
  auto seen = panel.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"coupon_code":"","period":"month_price","plan_id":-5})");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json; charset=utf-8");
}

TEST(ApiRequest, AuthorizationWithLineFeedIsLeftOut) {
  TestPanel panel;
  panel.answer("GET /api/v1/user/info", 200, R"({"data":{}})");
  // Sent raw, the line feed would end the Authorization header and X-Injected would arrive as a
  // header of its own. The request still goes out, without authorization.
  ASSERT_TRUE(api_get(panel.client(), "evil\nX-Injected: 1", "/user/info").has_value());
  auto seen = panel.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(seen[0].headers.count("X-Injected"), 0u);
}

TEST(ApiGet, MapsStatusesAndLeavesOthersToTheCaller) {
  // A row without a code means that api_get returns the response for the caller to judge. The rows
  // take both ends of the 5xx range, 500 and 599. A message that is not a string, or a body that
  // is not an object, falls back to the default text.
  const struct {
    int status;
    std::string body;
    std::optional<px::ErrorCode> code;
    std::string text;  // E4004 text, or E4003 cause
  } cases[] = {
      {401, R"({"message":"token gone"})", px::ErrorCode::E4005, ""},
      {403, R"({"message":"banned"})", px::ErrorCode::E4004, "banned"},
      {403, R"({"message":7})", px::ErrorCode::E4004, "请求失败"},
      {500, R"([1,2])", px::ErrorCode::E4003, "服务器错误: 请求失败"},
      {503, R"({"message":"down"})", px::ErrorCode::E4003, "服务器错误: down"},
      {599, R"({})", px::ErrorCode::E4003, "服务器错误: 请求失败"},
      {404, R"({"message":"nope"})", std::nullopt, ""},
      {422, R"({"message":"bad"})", std::nullopt, ""},
      {302, R"({})", std::nullopt, ""},
      {200, R"({"data":null})", std::nullopt, ""},
  };
  TestPanel panel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Setting the same key again replaces the previous answer, so one panel serves all rows in
    // turn.
    panel.answer("GET /api/v1/x", c.status, c.body);
    auto response = api_get(panel.client(), std::nullopt, "/x");
    if (!c.code) {
      ASSERT_TRUE(response.has_value()) << response.error().display();
      EXPECT_EQ(response->status, c.status);
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code(), *c.code);
    if (*c.code == px::ErrorCode::E4004) {
      EXPECT_EQ(response.error().text(), c.text);
    }
    // For E4003 the wording sits in the error's cause, not in its own text as for E4004.
    if (*c.code == px::ErrorCode::E4003) {
      EXPECT_EQ(pexora::test_support::cause_text(response.error()), c.text);
    }
  }
}

TEST(ApiGet, TokenExpiredKeepsThePanelMessageInTheLogOnly) {
  // Capture starts before the request, because the expected line is written while api_get runs.
  auto lines = pexora::test_support::capture_log_lines("px_api");
  TestPanel panel;
  panel.answer("GET /api/v1/user/info", 401, R"({"message":"session over"})");
  auto response = api_get(panel.client(), "secret-auth", "/user/info");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code(), px::ErrorCode::E4005);
  EXPECT_THAT(px::serialize_app_error(response.error()), ::testing::Not(HasSubstr("session over")));
  EXPECT_THAT(lines->lines(), Contains("WARN [API] Token expired (401): session over"));
  // Checks each captured line, not just the warning, so the authorization value cannot slip out
  // through another message.
  for (const auto& line : lines->lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-auth")));
}

TEST(ApiRequest, RefusesBodiesThatAreNotJsonText) {
  // The third row has text after a complete value. The fourth is a JSON string with a byte that is
  // not UTF-8, told apart by its own prefix. The last is well-formed, 200 arrays deep, so only a
  // nesting limit can refuse it.
  const struct {
    std::string body;
    std::string prefix;
  } cases[] = {
      {"", "Invalid JSON response: "},
      {"<html>", "Invalid JSON response: "},
      {"{\"a\":1} x", "Invalid JSON response: "},
      {"\"\xff\"", "Invalid UTF-8 response: "},
      {std::string(200, '[') + std::string(200, ']'), "Invalid JSON response: "},
  };
  TestPanel panel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    panel.answer("GET /api/v1/x", 200, c.body);
    auto response = api_request(panel.client(), HttpMethod::Get, "/x", {});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code(), px::ErrorCode::E5001);
    EXPECT_THAT(response.error().text(), ::testing::StartsWith(c.prefix));
  }
}

TEST(ApiRequest, DuplicateKeysInAnAnswerKeepTheLast) {
  TestPanel panel;
  panel.answer("GET /api/v1/x", 200, R"({"data":{"id":1,"id":2}})");
  auto response = api_request(panel.client(), HttpMethod::Get, "/x", {});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body["data"]["id"], 2);
}

// Binds with port 0, left by the zeroed address, so the system picks a free port, then reads that
// port back and closes the socket. Nothing ever listens there, so a connection made right
// afterwards is refused.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ApiRequest, RefusedConnectionIsCannotConnect) {
  auto lines = pexora::test_support::capture_log_lines("px_api::transport");
  auto client = direct_api_client("http://127.0.0.1:" + std::to_string(closed_port()), "/api",
                                  std::make_shared<const px::http::Client>(), 2000ms);
  auto response = api_get(client, "A", "/user/info");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code(), px::ErrorCode::E4003);
  EXPECT_EQ(pexora::test_support::cause_text(response.error()), "无法连接到服务器");
  // Exactly one line: the failure must not be logged again on its way up through api_get.
  ASSERT_EQ(lines->lines().size(), 1u);
  EXPECT_THAT(lines->lines()[0], ::testing::StartsWith("WARN [API] Connection error: "));
}

TEST(ApiRequest, MissingHttpClientIsAnErrorNotACrash) {
  // The distinct code E3003 separates a missing client from a refused connection, which gives
  // E4003.
  auto client = direct_api_client("http://127.0.0.1:1", "", nullptr, 1000ms);
  auto response = api_get(client, std::nullopt, "/x");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code(), px::ErrorCode::E3003);
}

// A panel that never answers: each of the three time-outs, shortened, holds.
TEST(PanelTimeouts, EachHoldsAgainstAPanelThatNeverAnswers) {
  const PanelTimeouts defaults = panel_timeouts();
  EXPECT_EQ(defaults.session_check, 10s);
  EXPECT_EQ(defaults.request, 15s);
  EXPECT_EQ(defaults.subscription, 30s);

  TestPanel panel;
  // Ten minutes outlasts each shortened limit. The panel's destructor ends the wait early, as the
  // handler looks at its stop flag every 10 ms.
  panel.answer("GET /api/v1/user/info", 200, R"({"data":{}})", std::chrono::minutes(10));
  const PanelTimeouts shortened{150ms, 200ms, 250ms};
  for (auto timeout : {shortened.session_check, shortened.request, shortened.subscription}) {
    SCOPED_TRACE(timeout.count());
    // The HTTP client's own default is far longer; the client's time-out rules.
    const auto http = std::make_shared<const px::http::Client>();
    auto client = direct_api_client(panel.base(), "/api/v1", http, timeout);
    const auto start = std::chrono::steady_clock::now();
    auto response = api_get(client, "A", "/user/info");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code(), px::ErrorCode::E4006);
    // libcurl's timers run on a clock of their own with millisecond steps, so
    // the time-out may end a fraction of a millisecond before ours says.
    EXPECT_GE(took, timeout - 5ms);
    // Ending below the HTTP client's own limit proves that the shorter one cut the request off,
    // and leaves a slow machine plenty of room.
    EXPECT_LT(took, http->options().request_timeout);
  }
}

TEST(ReadV2bConfigAnswer, OnlyAnObjectWithReadableData) {
  EXPECT_TRUE(read_v2b_config_answer(R"({"data":{"is_email_verify":1}})").has_value());
  EXPECT_FALSE(read_v2b_config_answer("not json").has_value());
  // Valid JSON is not enough: the top level must be an object, and the next line shows that it
  // must also have "data".
  EXPECT_FALSE(read_v2b_config_answer("[]").has_value());
  EXPECT_FALSE(read_v2b_config_answer(R"({"message":"x"})").has_value());
}

TEST(Envelope, DataOnlyForSuccessObjects) {
  PanelResponse ok{200, OrderedJson::parse(R"({"data":null,"message":"m"})")};
  // A null pointer means there is no data to read, while a JSON null is still data and comes back
  // as a pointer to a null value. Callers have to tell the two apart.
  ASSERT_NE(envelope_data(ok), nullptr);
  EXPECT_TRUE(envelope_data(ok)->is_null());
  EXPECT_EQ(envelope_message(ok.body), "m");
  // The body is the same as above, so the status alone makes the difference.
  PanelResponse not_found{404, ok.body};
  EXPECT_EQ(envelope_data(not_found), nullptr);
  PanelResponse array{200, OrderedJson::parse("[1]")};
  EXPECT_EQ(envelope_data(array), nullptr);
  // An empty message still counts as a message. The default replaces only one that is not a
  // string, such as the 1 below.
  EXPECT_EQ(envelope_message_or(OrderedJson::parse(R"({"message":""})"), "d"), "");
  EXPECT_EQ(envelope_message_or(OrderedJson::parse(R"({"message":1})"), "d"), "d");
}

}  // namespace
}  // namespace px::api
