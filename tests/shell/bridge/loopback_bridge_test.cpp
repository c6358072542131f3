/*
 * Runs a real loopback HTTP bridge and checks what an HTTP client gets back from it: status codes,
 * JSON bodies and the event stream. The fixture puts a dispatcher, built from the command table, a
 * runtime and a shared application state, behind a bridge that is started before each test body.
 * Commands posted under /invoke/ travel through the bridge to that state, so a test can look at
 * both the reply and the state afterwards. Events go the other way, from emit() to a client that
 * holds /events open. The address parser is tested on its own, with no bridge running.
 */
#include "shell/bridge/loopback_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "support/wait.h"

namespace pexora::shell {
namespace {

class BridgeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test talks to a bridge that
  // did not start.
  void SetUp() override { ASSERT_TRUE(bridge_.start().has_value()); }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + bridge_.token()}}; }

  // The order of these fields matters: the dispatcher is built from the three before it and the
  // bridge from the dispatcher. Destruction runs in reverse, so the bridge goes before anything it
  // was built on.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  app::CommandTable table_ = app::build_command_table();
  px::Runtime runtime_{4, 2};
  app::Dispatcher dispatcher_{table_, runtime_, state_};
  // Port 0 lets the system pick a free port, so the real number has to be read from port() after
  // start().
  LoopbackBridge bridge_{dispatcher_, BridgeAddress{"127.0.0.1", 0}};
};

httplib::Client client_for(const LoopbackBridge& b) {
  httplib::Client c("127.0.0.1", b.port());
  c.set_read_timeout(std::chrono::seconds(30));  // only ends a hang
  return c;
}

TEST_F(BridgeTest, AnnouncesItsAddressAndARandomToken) {
  EXPECT_NE(bridge_.port(), 0);
  EXPECT_EQ(bridge_.token().size(), 32U);
  EXPECT_EQ(bridge_.announcement(),
            "bridge http://127.0.0.1:" + std::to_string(bridge_.port()) + " " + bridge_.token());
  // This second bridge is never started, so its token must already exist after construction.
  LoopbackBridge other(dispatcher_, BridgeAddress{"127.0.0.1", 0});
  EXPECT_NE(other.token(), bridge_.token());
}

TEST_F(BridgeTest, AnswersInvokeWithStatusAndJson) {
  auto c = client_for(bridge_);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string response;
  };
  // Command names are matched exactly, case included. The path is percent-decoded first:
  // "get_version%20" is looked up with a trailing space, which is why its message has two spaces
  // before "not found". An empty body is accepted like "{}", but text that is not JSON gets 400
  // even for a command that needs no arguments.
  const Case cases[] = {
      {"/invoke/get_version", "", 200, "\"1.0.0\""},
      {"/invoke/get_connection_status", "{}", 200, "false"},
      {"/invoke/GET_VERSION", "", 404, "\"Command GET_VERSION not found\""},
      {"/invoke/get_version%20", "", 404, "\"Command get_version  not found\""},
      {"/invoke/select_proxy", R"({"group":"G"})", 400,
       "\"invalid args `proxy` for command `select_proxy`: command select_proxy missing required "
       "key proxy\""},
      {"/invoke/get_version", "{not json", 400, "\"the request body is not valid JSON\""},
  };
  for (const Case& k : cases) {
    auto res = c.Post(k.path.c_str(), auth(), k.body, "application/json");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.response) << k.path;
  }
  auto rejected = c.Post("/invoke/get_proxies", auth(), "", "application/json");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 400);
  // This error is a record sent as a JSON string, so the body is parsed once to get the string and
  // once more to get the record inside it.
  auto record = app::Json::parse(app::Json::parse(rejected->body).get<std::string>());
  EXPECT_EQ(record["code"], "E3003");
  auto bytes = c.Post("/invoke/close_connection", auth(), "\x01\x02", "application/octet-stream");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body,
            "\"invalid args `id` for command `close_connection`: command close_connection expected "
            "a value for key id but the IPC call used a bytes payload\"");
}

TEST_F(BridgeTest, ARecordArgumentThatNamesAFieldTwiceIsRefused) {
  auto c = client_for(bridge_);
  const std::string fields =
      R"("proxy_port":1080,"window_width":420,"window_height":650,"window_title":"T",)"
      R"("devtools_enabled":false)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"config":{"proxy_host":"a",)" + fields + R"(,"proxy_host":"b"}})",
       "\"invalid args `config` for command `update_browser_config`: duplicate field "
       "`proxy_host`\""},
      // Only the record's own fields: the arguments object may repeat a key
      // as any JSON reader allows, the later one counting.
      {R"({"config":{"proxy_host":"a",)" + fields + R"(},"x":1,"x":2})", "null"},
  };
  for (const auto& [body, response] : cases) {
    auto res = c.Post("/invoke/update_browser_config", auth(), body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->body, response) << body;
    // The expected body also decides the expected status: "null" is the reply of a successful
    // update, anything else is a refusal.
    EXPECT_EQ(res->status, response == "null" ? 200 : 400) << body;
  }
  // The refused call changed nothing; the accepted one did.
  EXPECT_EQ(state_->browser_config().proxy_host, "a");
  EXPECT_EQ(state_->browser_config().proxy_port, 1080);
}

TEST_F(BridgeTest, RefusesAWrongTokenAndAForeignOrigin) {
  auto c = client_for(bridge_);
  auto none = c.Post("/invoke/get_version", "", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong =
      c.Post("/invoke/get_version", {{"Authorization", "Bearer 0123"}}, "", "application/json");
  EXPECT_EQ(wrong->status, 401);
  auto query =
      c.Post(("/invoke/get_version?token=" + bridge_.token()).c_str(), "", "application/json");
  EXPECT_EQ(query->status, 401);  // only the event stream takes the token in the query
  // The token is right here, so the 403 comes from the Origin header alone. The bridge's own base
  // URL as Origin passes.
  httplib::Headers foreign = auth();
  foreign.emplace("Origin", "http://evil.example");
  EXPECT_EQ(c.Post("/invoke/get_version", foreign, "", "application/json")->status, 403);
  httplib::Headers own = auth();
  own.emplace("Origin", bridge_.base_url());
  EXPECT_EQ(c.Post("/invoke/get_version", own, "", "application/json")->status, 200);
}

TEST_F(BridgeTest, StreamsEveryEventToTheEventStream) {
  std::string received;
  std::atomic<bool> opened{false};
  std::atomic<bool> done{false};
  // The request blocks for as long as the stream is open, so it needs its own thread. Returning
  // false from the receiver ends it, which happens once the "second" event shows up.
  std::thread reader([&] {
    auto c = client_for(bridge_);
    c.Get(("/events?token=" + bridge_.token()).c_str(), [&](const char* data, std::size_t n) {
      received.append(data, n);
      opened = true;
      return received.find("event: second") == std::string::npos;
    });
    done = true;
  });
  // The first bytes prove that the reader is connected; only then are events emitted.
  ASSERT_TRUE(test_support::eventually([&] { return opened.load(); }));
  bridge_.emit("traffic-update", app::Json{{"upload_speed", 1}, {"download_speed", 2}});
  bridge_.emit("second", app::Json{{"visible", true}});
  reader.join();
  // The received text is read only after join(), so it needs no lock.
  EXPECT_NE(
      received.find("event: traffic-update\ndata: {\"upload_speed\":1,\"download_speed\":2}\n\n"),
      std::string::npos);
  EXPECT_NE(received.find("event: second\ndata: {\"visible\":true}\n\n"), std::string::npos);

  auto c = client_for(bridge_);
  auto unauthorised = c.Get("/events?token=nope");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
}

TEST(BridgeAddress, OnlyLoopbackIsAccepted) {
  EXPECT_EQ(parse_bridge_address("127.0.0.1:0")->port, 0);
  EXPECT_EQ(parse_bridge_address("127.8.9.1:65535")->host, "127.8.9.1");
  EXPECT_EQ(parse_bridge_address("[::1]:9")->host, "::1");
  for (const char* bad : {"0.0.0.0:80", "192.168.1.2:80", "localhost:80", "127.0.0.1",
                          "127.0.0.1:70000", "127.0.0.1:x", "128.0.0.1:1", "127.0.0:1"}) {
    EXPECT_FALSE(parse_bridge_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pexora::shell
