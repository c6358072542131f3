// The panel client against the stand-in panel run as a child process, directly
// and through the stand-in gateway: the sign-in answer, the user merge, the
// shop lists, an order's course, the subscription download and the fault
// knobs. Also checks what the panel was sent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "px/api/v2board/invite_data.h"
#include "px/api/v2board/notice.h"
#include "px/api/v2board/order.h"
#include "px/api/v2board/payment_method.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/traffic_log.h"
#include "px/api/v2board/user.h"
#include "support/temp_files.h"

extern char** environ;

namespace px::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kGatewayId[] = "5d0c9b2e-7a41-4f3e-8c6d-2b1a0f9e8d7c";
constexpr char kKeyText[] = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";

using pexora::test_support::make_temp_dir;
using pexora::test_support::read_text;

void write_knobs(const fs::path& state, const Json& knobs) {
  const fs::path tmp = state / "knobs.json.tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << knobs.dump();
  fs::rename(tmp, state / "knobs.json");
}

std::vector<Json> requests_sent(const fs::path& state) {
  std::vector<Json> out;
  std::istringstream lines(read_text(state / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
  return out;
}

struct Child {
  pid_t pid = -1;
  int port = 0;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Starts a stand-in and reads the port from its "listening" line.
std::unique_ptr<Child> start(const char* program, std::vector<std::string> args,
                             std::string_view prefix) {
  std::array<int, 2> out{};
  EXPECT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto child = std::make_unique<Child>();
  const int rc = ::posix_spawn(&child->pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  std::string line;
  pollfd fd{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 60'000) > 0) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_THAT(line, StartsWith(prefix));
  child->port = line.starts_with(prefix) ? std::atoi(line.c_str() + prefix.size()) : 0;
  return child;
}

class StandinSession : public PanelSession {
 public:
  StandinSession(ApiClient client, std::string auth) : client_(std::move(client)), auth_(auth) {}
  std::optional<std::string> auth_data() override { return auth_; }
  std::expected<ApiClient, std::string> api_client(std::chrono::milliseconds) override {
    return client_;
  }
  std::string handle_error(const px::AppError& error) override {
    return px::serialize_app_error(error);
  }

 private:
  ApiClient client_;
  std::string auth_;
};

class PanelStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir("panel-standin"));
    fs::create_directories(*dir_ / "panel");
    panel_ = start(PX_STANDIN_PANEL,
                   {"--state-dir", (*dir_ / "panel").string(), "--subscription", PX_SUB_FIXTURE,
                    "--account", "user@panel.test:pw-1"},
                   "listening http://127.0.0.1:")
                 .release();
  }
  static void TearDownTestSuite() {
    delete panel_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { write_knobs(state(), Json::object()); }

  static fs::path state() { return *dir_ / "panel"; }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(panel_->port); }
  // The default limit only ends a request that hangs.
  static ApiClient client(std::chrono::milliseconds timeout = 30s) {
    return direct_api_client(base() + "/", "/api/v1", std::make_shared<const px::http::Client>(),
                             timeout);
  }

  // Signs in the way the sign-in command does; returns auth_data.
  static std::string sign_in() {
    nlohmann::json body;
    body["password"] = "pw-1";
    body["email"] = "user@panel.test";
    auto response =
        api_request(client(), HttpMethod::Post, "/passport/auth/login",
                    build_api_headers(std::nullopt, kJsonContentType, kLoginAcceptLanguage), body);
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    EXPECT_EQ(response->status, 200);
    return response->body["data"]["auth_data"].get<std::string>();
  }

  static fs::path* dir_;
  static Child* panel_;
};

fs::path* PanelStandin::dir_ = nullptr;
Child* PanelStandin::panel_ = nullptr;

TEST_F(PanelStandin, SignInThenUserAndSubscription) {
  const std::string auth = sign_in();
  ASSERT_FALSE(auth.empty());
  auto user = fetch_user_info(client(), auth);
  ASSERT_TRUE(user.has_value()) << user.error().display();
  EXPECT_EQ(user->email, "user@panel.test");
  EXPECT_EQ(user->download_traffic, 2048);  // sent as a text
  ASSERT_TRUE(user->subscribe_url.has_value());

  px::http::Client plain;
  auto sub = plain.get(*user->subscribe_url);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->status, 200);
  EXPECT_EQ(sub->body, read_text(PX_SUB_FIXTURE));

  // What the panel saw: the login without Authorization and with the
  // language, the user requests with auth_data unchanged.
  auto seen = requests_sent(state());
  std::vector<Json> login, info;
  for (const auto& r : seen) {
    if (r["path"] == "/api/v1/passport/auth/login") login.push_back(r);
    if (r["path"] == "/api/v1/user/info") info.push_back(r);
  }
  ASSERT_FALSE(login.empty());
  EXPECT_FALSE(login.back()["headers"].contains("Authorization"));
  EXPECT_EQ(login.back()["headers"]["Accept-Language"], "zh-CN,zh;q=0.9");
  EXPECT_EQ(login.back()["body"], R"({"email":"user@panel.test","password":"pw-1"})");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back()["headers"]["Authorization"], auth);
}

TEST_F(PanelStandin, ShopListsAndAnOrdersCourse) {
  StandinSession session(client(), sign_in());
  auto plans = fetch_plan_list(session);
  ASSERT_TRUE(plans.has_value()) << plans.error();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[1].month_price, 3990);
  EXPECT_TRUE((*plans)[0].show);
  auto methods = fetch_payment_methods(session);
  ASSERT_TRUE(methods.has_value()) << methods.error();
  EXPECT_EQ((*methods)[0].handling_fee_percent, 1.5);
  auto notices = fetch_notices(session);
  ASSERT_TRUE(notices.has_value());
  EXPECT_EQ(notices->size(), 2u);
  auto traffic = fetch_traffic_log(session);
  ASSERT_TRUE(traffic.has_value());
  ASSERT_EQ(traffic->size(), 1u);
  EXPECT_EQ((*traffic)[0].record_at, 1700000000);
  EXPECT_EQ((*traffic)[0].rate, 1.0);

  auto created = api_get(client(), *session.auth_data(), "/user/invite/save");
  ASSERT_TRUE(created.has_value());
  auto invites = fetch_invite_data(session);
  ASSERT_TRUE(invites.has_value()) << invites.error();
  EXPECT_EQ(invites->codes.size(), 1u);
  EXPECT_EQ(invites->stat.valid_commission, 2000);

  nlohmann::json order;
  order["plan_id"] = 1;
  order["period"] = "month_price";
  auto saved = api_post_json(client(), *session.auth_data(), "/user/order/save", order);
  ASSERT_TRUE(saved.has_value());
  const std::string trade_no = saved->body["data"].get<std::string>();
  auto orders = fetch_order_list(session);
  ASSERT_TRUE(orders.has_value()) << orders.error();
  ASSERT_FALSE(orders->empty());
  EXPECT_EQ(orders->back().trade_no, trade_no);
  EXPECT_EQ(orders->back().total_amount, 1990);
  ASSERT_TRUE(orders->back().plan.has_value());
  EXPECT_EQ(orders->back().plan->name, "Basic");

  nlohmann::json cancel;
  cancel["trade_no"] = trade_no;
  ASSERT_TRUE(api_post_json(client(), *session.auth_data(), "/user/order/cancel", cancel));
  auto again = api_post_json(client(), *session.auth_data(), "/user/order/cancel", cancel);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(envelope_message(again->body), "只可以取消待支付订单");
}

TEST_F(PanelStandin, KnobsDriveTheFailurePaths) {
  const std::string auth = sign_in();
  auto info = [&](std::chrono::milliseconds timeout = 30s) {
    return api_get(client(timeout), auth, "/user/info");
  };

  write_knobs(
      state(),
      {{"routes", {{"GET /user/info", {{"status", 503}, {"body", {{"message", "busy"}}}}}}}});
  ASSERT_FALSE(info().has_value());
  EXPECT_EQ(info().error().source()->display(), "服务器错误: busy");

  write_knobs(state(), {{"routes", {{"GET /user/info", {{"close", true}}}}}});
  auto closed = info();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code(), px::ErrorCode::E4003);

  write_knobs(state(), {{"routes", {{"GET /user/info", {{"delay_ms", 3000}}}}}});
  EXPECT_EQ(info(200ms).error().code(), px::ErrorCode::E4006);

  write_knobs(state(), {{"routes", {{"GET /user/info", {{"body_bytes", {34, 255, 34}}}}}}});
  EXPECT_THAT(info().error().text(), StartsWith("Invalid UTF-8 response: "));

  write_knobs(state(), {{"routes", {{"GET /user/info", {{"body", "{\"data\":"}}}}}});
  EXPECT_THAT(info().error().text(), StartsWith("Invalid JSON response: "));

  write_knobs(state(), {{"expired_auth", {auth}}});
  EXPECT_EQ(info().error().code(), px::ErrorCode::E4005);

  write_knobs(state(), Json::object());
  EXPECT_EQ(api_get(client(), "Bearer someone-else", "/user/info").error().code(),
            px::ErrorCode::E4005);
  ASSERT_TRUE(info().has_value());
}

// The same panel requests through the gateway: the panel path travels
// enciphered, the Authorization header reaches the panel unchanged.
TEST_F(PanelStandin, GatewayRouteReachesThePanel) {
  const fs::path tls = *dir_ / "tls";
  const std::string command =
      std::string("bash '") + PX_MAKE_TEST_CA + "' '" + tls.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::create_directories(*dir_ / "gateway");
  auto gateway =
      start(PX_STANDIN_GATEWAY,
            {"--cert", (tls / "server.pem").string(), "--key", (tls / "server.key").string(),
             "--gateway-id", kGatewayId, "--crypto-key", kKeyText, "--state-dir",
             (*dir_ / "gateway").string(), "--upstream", base() + "/"},
            "listening https://127.0.0.1:");
  px::http::ClientOptions options;
  options.extra_ca_file = tls / "ca.pem";
  auto http = std::make_shared<const px::http::Client>(std::move(options));
  const std::string gateway_base = "https://127.0.0.1:" + std::to_string(gateway->port);
  auto gw = gateway::new_gateway_client(gateway_base, kGatewayId, kKeyText, http);
  ASSERT_TRUE(gw.has_value());
  ApiClient through = gateway_api_client(gateway_base, "/api/v1", *gw, 30s);

  const std::string auth = sign_in();
  const std::size_t before = requests_sent(state()).size();
  auto user = fetch_user_info(through, auth);
  ASSERT_TRUE(user.has_value()) << user.error().display();
  EXPECT_EQ(user->email, "user@panel.test");
  auto seen = requests_sent(state());
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen.back()["path"], "/api/v1/user/info");
  EXPECT_EQ(seen.back()["headers"]["Authorization"], auth);

  // A refused push is the gateway's error; nothing goes to the panel directly.
  ApiClient wrong_id =
      gateway_api_client(gateway_base, "/api/v1",
                         *gateway::new_gateway_client(gateway_base, "other", kKeyText, http), 30s);
  EXPECT_FALSE(api_get(wrong_id, auth, "/user/info").has_value());
  EXPECT_EQ(requests_sent(state()).size(), before + 2);
}

}  // namespace
}  // namespace px::api
