/*
 * Runs the client for the core's controller against a fake HTTP server and checks what is sent and
 * how answers come back. A test sets the reply for a method and path, makes a call, then looks at
 * the recorded requests, the log lines or the error. The health check separates a bad status,
 * E3002, from a request that got no answer or a body that does not parse, both E4003. Other calls
 * have their own codes for a refusal, E3003 for closing connections and E5002 for a reload, while
 * a closed port gives E4003 wherever it is tried.
 */
#include "core/api/controller_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/error_records.h"

namespace pexora::core::api {
namespace {

using px::ErrorCode;
using test_support::closed_base_url;
using test_support::FakeController;
using test_support::LogCapture;

class ControllerClientTest : public ::testing::Test {
 protected:
  // Builds a new client on each call, so a test can mix clients with and without a secret against
  // the same fake server.
  CoreApiClient client(std::optional<std::string> secret = std::nullopt) {
    return new_core_api_client(fake_.base_url(), std::move(secret));
  }
  FakeController fake_;
};

TEST_F(ControllerClientTest, TrailingSlashesAreDroppedAndNoSeparatorIsAdded) {
  fake_.answer_version();
  // All three slashes have to go: with one left, the joined address would hold "//version" and the
  // count for "/version" below would be 0.
  CoreApiClient c = new_core_api_client(fake_.base_url() + "///", std::nullopt);
  EXPECT_EQ(c.base_url, fake_.base_url());
  ASSERT_TRUE(core_health_check(c));
  EXPECT_EQ(fake_.count("GET", "/version"), 1u);
  // A base made of slashes alone trims down to an empty text, so the trimming has to stop at the
  // start of the string.
  EXPECT_EQ(new_core_api_client("///", std::nullopt).base_url, "");
}

TEST_F(ControllerClientTest, SecretIsSentAsBearerOnlyWhenPresent) {
  fake_.answer_version();
  ASSERT_TRUE(core_health_check(client()));
  // A tab is allowed inside a header value, so this secret is sent unchanged, unlike one with a
  // line feed.
  ASSERT_TRUE(core_health_check(client("s3cr\tet")));
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has_authorization);
  EXPECT_EQ(seen[1].authorization, "Bearer s3cr\tet");
}

// A compressed reply would cost the core more time than the bytes save on
// loopback, so no request offers an encoding.
TEST_F(ControllerClientTest, RequestsOfferNoCompression) {
  // The handler runs on a server thread while the test body reads the same vector, so both sides
  // take this lock.
  std::mutex mutex;
  std::vector<std::string> offered;
  fake_.on("GET /proxies", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The marker keeps a missing header apart from one that is present but empty.
    offered.push_back(req.has_header("Accept-Encoding") ? req.get_header_value("Accept-Encoding")
                                                        : "<none>");
    // Leading spaces are valid JSON whitespace and make a large reply that would compress well,
    // yet it must arrive without a content encoding.
    res.set_content(std::string(4096, ' ') + "{}", "application/json");
  });
  auto c = client("s");
  auto sent = core_api_request(c, "GET", "/proxies").send();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("Content-Encoding"), std::nullopt);
  ASSERT_TRUE(core_api_request(c, "GET", "/proxies").send());
  std::lock_guard lock(mutex);
  EXPECT_EQ(offered, (std::vector<std::string>{"<none>", "<none>"}));
}

TEST_F(ControllerClientTest, SecretWithLineFeedFailsWithoutTrafficOrLeak) {
  fake_.answer_version();
  LogCapture logs;
  // A line feed would end the header line and let the rest of the secret start a new one, so the
  // request must fail before anything is sent.
  auto result = core_health_check(client("top\nsecret"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::E4003);
  EXPECT_TRUE(fake_.requests().empty());
  auto lines = logs.messages("pexora_lib::core::api");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[Core API] Health check request failed: "));
  // No connection was tried and no time ran out, so both flags are false and there is no status.
  EXPECT_TRUE(lines[0].ends_with(", timeout=false, connect=false, status=None")) << lines[0];
  // The part before the line feed is looked for in the log line and in the error's source, the two
  // places where a header value could end up.
  EXPECT_EQ(lines[0].find("top"), std::string::npos);
  EXPECT_EQ(result.error().source()->display().find("top"), std::string::npos);
}

TEST_F(ControllerClientTest, HealthCheckOnAClosedPortReportsConnect) {
  LogCapture logs;
  auto result = core_health_check(new_core_api_client(closed_base_url(), std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::E4003);
  auto lines = logs.messages("pexora_lib::core::api");
  ASSERT_EQ(lines.size(), 1u);
  // The connect flag is what tells a closed port from the other failures that share E4003.
  EXPECT_TRUE(lines[0].ends_with(", timeout=false, connect=true, status=None")) << lines[0];
}

TEST_F(ControllerClientTest, HealthCheckStatusIsJudgedBeforeTheBody) {
  for (auto [status, text] :
       {std::pair{401, "401 Unauthorized"}, std::pair{503, "503 Service Unavailable"},
        std::pair{599, "599 <unknown status code>"}}) {
    // The body is a valid version record, so nothing but the status can cause the failure. 599 has
    // no standard reason phrase and shows the placeholder text.
    fake_.reply("GET /version", status, R"({"version":"v"})");
    LogCapture logs;
    auto result = core_health_check(client());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::E3002);
    EXPECT_EQ(
        logs.messages("pexora_lib::core::api"),
        std::vector<std::string>{std::string("Health check returned non-success status: ") + text});
  }
}

TEST_F(ControllerClientTest, HealthCheckReadsTheVersionRecordStrictly) {
  struct Case {
    const char* body;
    bool ok;
    // Unset means the record must hold no value, which an absent key and an explicit null both
    // lead to.
    std::optional<bool> meta;
    std::optional<bool> premium;
  };
  // Unknown keys pass, even nested ones. A repeated "version" is refused rather than settled by
  // the first or last value, and so is text after the closing brace.
  const Case cases[] = {
      {R"({"version": "x"})", true, std::nullopt, std::nullopt},
      {R"({"version": "x", "meta": null, "premium": true})", true, std::nullopt, true},
      {R"({"version": "x", "extra": [1, {"a": 2}], "meta": false})", true, false, std::nullopt},
      {R"({"meta": true})", false, {}, {}},
      {R"({"version": 1})", false, {}, {}},
      {R"({"version": null})", false, {}, {}},
      {R"({"version": "x", "meta": "yes"})", false, {}, {}},
      {R"({"version": "x", "version": "y"})", false, {}, {}},
      {R"({"version": "x"} trailing)", false, {}, {}},
      {R"(["version"])", false, {}, {}},
      {"not json", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.reply("GET /version", 200, c.body);
    LogCapture logs;
    auto result = core_health_check(client());
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->version, "x");
      EXPECT_EQ(result->meta, c.meta);
      EXPECT_EQ(result->premium, c.premium);
      // Looks at the records of all targets, so a successful check must log nothing anywhere.
      EXPECT_TRUE(logs.records().empty());
    } else {
      EXPECT_EQ(result.error().code(), ErrorCode::E4003);
      auto lines = logs.messages("pexora_lib::core::api");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("Health check response parse failed: ")) << lines[0];
    }
  }
}

TEST_F(ControllerClientTest, RequestTimeoutReplacesTheClientDefaultAndIsReportedAsSuch) {
  // The controller answers only when the test is over, so only a time-out
  // ends the request, and ending before the client's default shows whose.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Lets the handler go when the test body ends, also when an assertion returns early. Without it
  // the server thread would loop for ever. The flag is shared, so the handler can still read it
  // after the body's locals are gone.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } release{released};
  fake_.on("GET /slow", [released](const httplib::Request&, httplib::Response& res) {
    while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 200;
  });
  auto started = std::chrono::steady_clock::now();
  auto sent =
      core_api_request(client(), "GET", "/slow").timeout(std::chrono::milliseconds(100)).send();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kControllerRequestTimeout);
}

TEST_F(ControllerClientTest, CloseAllConnectionsJudgesTheStatusOnly) {
  fake_.reply("DELETE /connections", 204);
  EXPECT_TRUE(api_close_all_connections(client()));

  // The body's "boom" must not show up in the error text, which is built from the status alone.
  fake_.reply("DELETE /connections", 500, R"({"message":"boom"})");
  auto failed = api_close_all_connections(client());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::E3003);
  EXPECT_EQ(failed.error().text(), "关闭所有连接失败: 500 Internal Server Error");

  auto refused = api_close_all_connections(new_core_api_client(closed_base_url(), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::E4003);
}

TEST_F(ControllerClientTest, GetConfigsReadsTheTenFields) {
  // Covers the edges of a port: 0 and 65535 are kept as values and null gives no value. There is
  // no "mode" key, so that field stays unset, and keys the record does not know, such as "tun",
  // are ignored.
  fake_.reply("GET /configs", 200,
              R"({"port":7890,"socks-port":7891,"mixed-port":0,"redir-port":null,)"
              R"("tproxy-port":65535,"allow-lan":true,"bind-address":"*","log-level":"info",)"
              R"("ipv6":false,"tun":{"enable":false},"interface-name":"","sniffing":true})");
  auto full = api_get_configs(client());
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->port, 7890);
  EXPECT_EQ(full->socks_port, 7891);
  EXPECT_EQ(full->mixed_port, 0);
  EXPECT_EQ(full->redir_port, std::nullopt);
  EXPECT_EQ(full->tproxy_port, 65535);
  EXPECT_EQ(full->allow_lan, true);
  EXPECT_EQ(full->bind_address, "*");
  EXPECT_EQ(full->mode, std::nullopt);
  EXPECT_EQ(full->log_level, "info");
  EXPECT_EQ(full->ipv6, false);
}

// A refusal's body reads as a record without values (every field is
// optional), which would pass for mode "rule" and no ports.
TEST_F(ControllerClientTest, GetConfigsRefusalIsAFailureNotASettingsRecord) {
  struct Case {
    int status;
    const char* body;
    const char* cause;
  };
  // The cause takes the body's "message" if there is one, else the plain text with surrounding
  // whitespace trimmed, so "  busy\n" adds ": busy". A JSON body without a message, like the one
  // that looks like settings, adds nothing.
  const Case cases[] = {
      {401, R"({"message":"Unauthorized"})",
       "the controller answered 401 Unauthorized: Unauthorized"},
      {401, R"({"mode":"global","mixed-port":7890})", "the controller answered 401 Unauthorized"},
      {403, "", "the controller answered 403 Forbidden"},
      {503, "  busy\n", "the controller answered 503 Service Unavailable: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.reply("GET /configs", c.status, c.body);
    auto result = api_get_configs(client());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::E4003);
    EXPECT_EQ(test_support::cause_text(result.error()), c.cause);
  }
}

TEST_F(ControllerClientTest, GetConfigsRefusesBadBodies) {
  // Ports must be whole numbers from 0 to 65535: text, 70000, -1 and 7890.5 all fail. A number is
  // no boolean, and a repeated key fails here as in the version record.
  for (const char* body :
       {R"({"port":"7890"})", R"({"port":70000})", R"({"port":-1})", R"({"port":7890.5})",
        R"({"allow-lan":1})", R"({"mode":"a","mode":"b"})", "Unauthorized"}) {
    SCOPED_TRACE(body);
    // The captured pointer refers to a string literal, so it stays valid for as long as the server
    // may run the handler.
    fake_.on("GET /configs", [body](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(body, "text/plain");
    });
    auto result = api_get_configs(client());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::E4003);
  }
}

TEST(CoreConfigPatchTest, WritesSetFieldsInTheFixedOrder) {
  CoreConfigPatch mode_only;
  mode_only.mode = "global";
  EXPECT_EQ(to_json(mode_only).dump(), R"({"mode":"global"})");
  CoreConfigPatch two;
  // Set in the reverse of the written order, so the output shows that the position comes from the
  // writer and not from the assignments.
  two.allow_lan = true;
  two.port = 7890;
  EXPECT_EQ(to_json(two).dump(), R"({"port":7890,"allow-lan":true})");
  EXPECT_EQ(to_json(CoreConfigPatch{}).dump(), "{}");
}

TEST_F(ControllerClientTest, ChangingCallsSendJsonAndJudgeTheStatus) {
  fake_.reply("PATCH /configs", 204);
  // A successful reload is judged by its status, so this body must not matter.
  fake_.reply("PUT /configs", 200, R"({"ignored":true})");
  CoreConfigPatch patch;
  patch.mode = "global";
  ASSERT_TRUE(patch_core_config(client(), patch));
  // The backslashes come out doubled because the path is escaped as JSON. Force adds the query;
  // without it the target has no query at all, not "force=false".
  ASSERT_TRUE(reload_core_config(client(), R"(C:\data\runtime.yaml)", true));
  ASSERT_TRUE(reload_core_config(client(), "/d/runtime.yaml", false));

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"mode":"global"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[1].target, "/configs?force=true");
  EXPECT_EQ(seen[1].body, R"({"path":"C:\\data\\runtime.yaml","payload":""})");
  EXPECT_EQ(seen[2].target, "/configs");
}

TEST_F(ControllerClientTest, RefusedChangeCarriesTheBodyAsReceived) {
  fake_.on("PUT /configs", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    // The space in front and the line feed at the end have to survive into the error's second
    // text; the settings reader, by contrast, trims what it quotes.
    res.set_content(" {\"message\":\"bad\"}\n", "application/json");
  });
  auto refused = reload_core_config(client(), "/x.yaml", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::E5002);
  EXPECT_EQ(refused.error().text(), "config");
  EXPECT_EQ(refused.error().text2(), " {\"message\":\"bad\"}\n");

  // The variant that takes ready JSON must report a closed port with the same code as the other
  // calls.
  auto unreachable = patch_core_config_json(new_core_api_client(closed_base_url(), std::nullopt),
                                            Json{{"tun", {{"enable", false}}}});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code(), ErrorCode::E4003);
}

}  // namespace
}  // namespace pexora::core::api
