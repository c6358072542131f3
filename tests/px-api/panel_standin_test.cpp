// The panel client against the stand-in panel run as a child process, directly
// and through the stand-in gateway: the sign-in answer, the user merge, the
// shop lists, an order's course, the subscription download and its formats,
// the panel's refusals and lost sessions, and the fault knobs. Also checks
// what the panel was sent.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
#include "px/utils/base64.h"
#include "support/child_process.h"
#include "support/temp_files.h"

namespace px::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using PlainJson = nlohmann::json;

// Given both to the gateway's command line and to the client; the last test shows that a client
// with another id is refused.
constexpr char kGatewayId[] = "5d0c9b2e-7a41-4f3e-8c6d-2b1a0f9e8d7c";
// The gateway process and the client must get the same key text, or neither could read what the
// other enciphers.
constexpr char kKeyText[] = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";
// One text for every kind of lost session, whether the panel answers 403 or 401.
constexpr char kSessionOver[] = "未登录或登陆已过期";
// The suite's one account is the panel's first: its subscription token.
constexpr char kSubToken[] = "subtoken1";

using pexora::test_support::ChildOptions;
using pexora::test_support::ChildProcess;
using pexora::test_support::make_temp_dir;
using pexora::test_support::read_text;
using pexora::test_support::run_to_end;

// Replaces all knobs at once, so a knob left out is back to its default. The file is written under
// another name and then renamed, which keeps the panel from reading a half-written one.
void write_knobs(const fs::path& state, const PlainJson& knobs) {
  const fs::path tmp = state / "knobs.json.tmp";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the rename.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << knobs.dump();
  fs::rename(tmp, state / "knobs.json");
}

// Reads the panel's whole request log, one JSON object a line. The log covers every test run so
// far in the suite, so callers look at the last match or at the difference between two counts.
std::vector<PlainJson> requests_sent(const fs::path& state) {
  std::vector<PlainJson> out;
  std::istringstream lines(read_text(state / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(PlainJson::parse(line));
  return out;
}

// A stand-in run as a child process, and the port of its "listening" line.
struct Standin {
  // The constructor returns once the child has printed its port, so a finished Standin can be sent
  // requests straight away.
  Standin(std::vector<std::string> argv, std::string_view prefix)
      : process(ChildOptions{.argv = std::move(argv), .out = ChildOptions::Output::Capture}),
        port(pexora::test_support::wait_for_port_line(process, prefix)) {}
  // Has to stay above port: members are initialised in declaration order, and port is read from
  // this process's output.
  ChildProcess process;
  int port;
};

// A signed-in session around one ready client. It drops reported errors, so tests judge the
// fetchers by what they return.
class StandinSession : public PanelSession {
 public:
  StandinSession(ApiClient client, std::string auth) : client_(std::move(client)), auth_(auth) {}
  std::optional<std::string> auth_data() override { return auth_; }
  // The requested timeout is not applied; the client keeps the limit it was built with.
  std::expected<ApiClient, px::AppError> api_client(std::chrono::milliseconds) override {
    return client_;
  }
  void handle_error(const px::AppError&) override {}

 private:
  ApiClient client_;
  std::string auth_;
};

// One panel process serves the whole suite, and its accounts, orders and log carry over from test
// to test. SetUp undoes what would disturb the next test: knobs and pending orders. Tests that
// count something on the panel have to allow for the rest.
class PanelStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir("panel-standin"));
    fs::create_directories(*dir_ / "panel");
    // The account here must match the email and password in sign_in. No port is passed; it is read
    // from the line the panel prints.
    panel_ = new Standin({PX_STANDIN_PANEL, "--state-dir", (*dir_ / "panel").string(),
                          "--subscription", PX_SUB_FIXTURE, "--account", "user@panel.test:pw-1"},
                         "listening http://127.0.0.1:");
  }
  static void TearDownTestSuite() {
    // The process goes first, since it writes into the directory removed next; the path itself is
    // freed last because remove_all still needs it.
    delete panel_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // Must come before the sign-in: a failed test may have left a knob that breaks the requests
    // below.
    write_knobs(state(), PlainJson::object());
    // An order an earlier test left pending would refuse every new one.
    const std::string auth = sign_in();
    auto orders = api_get(client(), auth, "/user/order/fetch");
    ASSERT_TRUE(orders.has_value());
    for (const auto& o : orders->body["data"]) {
      if (o["status"] == 0) {
        // A fatal failure in SetUp keeps the test body from running, so no test starts with a
        // pending order still in place.
        ASSERT_TRUE(api_post_json(client(), auth, "/user/order/cancel",
                                  {{"trade_no", o["trade_no"].get<std::string>()}}));
      }
    }
  }

  static fs::path state() { return *dir_ / "panel"; }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(panel_->port); }
  // The default limit only ends a request that hangs.
  static ApiClient client(std::chrono::milliseconds timeout = 30s) {
    // The base is given with a trailing slash, yet the panel logs paths such as /api/v1/user/info,
    // so joining the parts must not double it.
    return direct_api_client(base() + "/", "/api/v1", std::make_shared<const px::http::Client>(),
                             timeout);
  }

  // Signs in the way the sign-in command does; returns auth_data.
  static std::string sign_in() {
    nlohmann::json body;
    // Put in before the email, though the panel receives the email first: nlohmann::json keeps
    // object keys sorted. The first test compares the raw body and relies on this.
    body["password"] = "pw-1";
    body["email"] = "user@panel.test";
    auto response =
        api_request(client(), HttpMethod::Post, "/passport/auth/login",
                    build_api_headers(std::nullopt, kJsonContentType, kLoginAcceptLanguage), body);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty string returned.
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    EXPECT_EQ(response->status, 200);
    return response->body["data"]["auth_data"].get<std::string>();
  }

  // One request whose status is not judged (the raw answer).
  static PanelResponse ask(HttpMethod method, std::string_view path,
                           std::optional<std::string_view> auth,
                           const std::optional<PlainJson>& body = std::nullopt) {
    // Unlike api_get and api_post_json, api_request hands back refusals as ordinary answers, which
    // lets tests look at the raw status and body. The content type is sent only along with a body.
    auto response = api_request(
        client(), method, path,
        build_api_headers(auth, body ? std::optional(kJsonContentType) : std::nullopt), body);
    // The message is evaluated only when the expectation fails, so error() is not touched on a
    // successful answer.
    EXPECT_TRUE(response.has_value()) << response.error().display();
    return response ? *response : PanelResponse{};
  }

  // The subscription download with this query, sending User-Agent only
  // when one is given.
  static px::http::Response download(const std::string& query,
                                     const std::optional<std::string>& user_agent) {
    px::http::Request request;
    request.url = base() + "/api/v1/client/subscribe?" + query;
    if (user_agent) request.headers.emplace_back("User-Agent", *user_agent);
    // Goes through the plain HTTP client because the answer is YAML or Base64 text, not an API
    // envelope.
    auto response = px::http::Client().send(request);
    EXPECT_TRUE(response.has_value());
    return response ? *response : px::http::Response{};
  }

  // Pointers, so that both objects are created and destroyed by the suite's set-up and tear-down
  // and not at static initialisation.
  static fs::path* dir_;
  static Standin* panel_;
};

fs::path* PanelStandin::dir_ = nullptr;
Standin* PanelStandin::panel_ = nullptr;

TEST_F(PanelStandin, SignInThenUserAndSubscription) {
  const std::string auth = sign_in();
  ASSERT_FALSE(auth.empty());
  auto user = fetch_user_info(client(), auth);
  ASSERT_TRUE(user.has_value()) << user.error().display();
  EXPECT_EQ(user->email, "user@panel.test");
  EXPECT_EQ(user->download_traffic, 2048);
  ASSERT_TRUE(user->subscribe_url.has_value());

  // A Clash-family agent gets the YAML as it is.
  px::http::Request download;
  // The address is used exactly as the panel handed it out, which also checks that it leads back
  // to this panel.
  download.url = *user->subscribe_url;
  download.headers = {{"User-Agent", "clash-verge/v1.3.8"}};
  auto sub = px::http::Client().send(download);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->status, 200);
  // Compared byte for byte with the file the panel was started with.
  EXPECT_EQ(sub->body, read_text(PX_SUB_FIXTURE));

  // What the panel saw: the login without Authorization and with the
  // language, the user requests with auth_data unchanged.
  auto seen = requests_sent(state());
  // The log also holds SetUp's sign-in and whatever earlier tests sent, so only the last entry of
  // each kind is judged.
  std::vector<PlainJson> login, info;
  for (const auto& r : seen) {
    if (r["path"] == "/api/v1/passport/auth/login") login.push_back(r);
    if (r["path"] == "/api/v1/user/info") info.push_back(r);
  }
  ASSERT_FALSE(login.empty());
  EXPECT_FALSE(login.back()["headers"].contains("Authorization"));
  EXPECT_EQ(login.back()["headers"]["Accept-Language"], "zh-CN,zh;q=0.9");
  // The exact text, keys in sorted order, not just an equal JSON value.
  EXPECT_EQ(login.back()["body"], R"({"email":"user@panel.test","password":"pw-1"})");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back()["headers"]["Authorization"], auth);
}

TEST_F(PanelStandin, ShopListsAndAnOrdersCourse) {
  StandinSession session(client(), sign_in());
  auto plans = fetch_plan_list(session);
  ASSERT_TRUE(plans.has_value()) << plans.error().reason();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[1].month_price, 3990);
  EXPECT_TRUE((*plans)[0].show);
  auto methods = fetch_payment_methods(session);
  ASSERT_TRUE(methods.has_value()) << methods.error().reason();
  // The panel sends this percentage as the string "1.50", and the record reader turns it into a
  // number.
  EXPECT_EQ((*methods)[0].handling_fee_percent, 1.5);
  auto notices = fetch_notices(session);
  ASSERT_TRUE(notices.has_value());
  ASSERT_EQ(notices->size(), 1u);  // the hidden one is not listed
  EXPECT_EQ((*notices)[0].title, "Welcome");
  auto traffic = fetch_traffic_log(session);
  ASSERT_TRUE(traffic.has_value());
  ASSERT_EQ(traffic->size(), 1u);
  EXPECT_EQ((*traffic)[0].record_at, 1700000000);
  EXPECT_EQ((*traffic)[0].rate, 1.0);

  // Creates the code that the next fetch counts. The expected single code holds because no other
  // test in this suite asks for one.
  auto created = api_get(client(), *session.auth_data(), "/user/invite/save");
  ASSERT_TRUE(created.has_value());
  auto invites = fetch_invite_data(session);
  ASSERT_TRUE(invites.has_value()) << invites.error().reason();
  EXPECT_EQ(invites->codes.size(), 1u);
  EXPECT_EQ(invites->stat.valid_commission, 2000);

  nlohmann::json order;
  order["plan_id"] = 1;
  order["period"] = "month_price";
  auto saved = api_post_json(client(), *session.auth_data(), "/user/order/save", order);
  ASSERT_TRUE(saved.has_value());
  // On success data is the trade number itself, not an object around it.
  const std::string trade_no = saved->body["data"].get<std::string>();
  auto orders = fetch_order_list(session);
  ASSERT_TRUE(orders.has_value()) << orders.error().reason();
  ASSERT_FALSE(orders->empty());
  // The newest order is last. Orders from earlier tests stay listed after being cancelled or paid,
  // so the size of the list is not checked.
  EXPECT_EQ(orders->back().trade_no, trade_no);
  EXPECT_EQ(orders->back().total_amount, 1990);
  ASSERT_TRUE(orders->back().plan.has_value());
  EXPECT_EQ(orders->back().plan->name, "Basic");

  nlohmann::json cancel;
  cancel["trade_no"] = trade_no;
  ASSERT_TRUE(api_post_json(client(), *session.auth_data(), "/user/order/cancel", cancel));
  // The order is no longer pending, so a second cancel is refused. The outer error carries the
  // general code E4003, and the panel's reason sits in its source.
  auto again = api_post_json(client(), *session.auth_data(), "/user/order/cancel", cancel);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), px::ErrorCode::E4003);
  ASSERT_NE(again.error().source(), nullptr);
  EXPECT_EQ(again.error().source()->display(), "服务器错误: 只可以取消待支付订单");
}

TEST_F(PanelStandin, KnobsDriveTheFailurePaths) {
  const std::string auth = sign_in();
  // Every call sends a new request, so two checks on info() are two round trips under the same
  // knobs.
  auto info = [&](std::chrono::milliseconds timeout = 30s) {
    return api_get(client(timeout), auth, "/user/info");
  };

  // A route's key is its method and its path without /api/v1. Status and body replace the panel's
  // own answer.
  write_knobs(
      state(),
      {{"routes", {{"GET /user/info", {{"status", 503}, {"body", {{"message", "busy"}}}}}}}});
  ASSERT_FALSE(info().has_value());
  EXPECT_EQ(info().error().source()->display(), "服务器错误: busy");

  // The connection ends without any answer. That is E4003 like a refusal, and is told apart from
  // the timeout in the next step.
  write_knobs(state(), {{"routes", {{"GET /user/info", {{"close", true}}}}}});
  auto closed = info();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code(), px::ErrorCode::E4003);

  write_knobs(state(), {{"routes", {{"GET /user/info", {{"delay_ms", 3000}}}}}});
  // The panel waits 3000 ms and the client gives up after 200 ms, so the limit always ends the
  // request first; a timeout has its own code, E4006.
  EXPECT_EQ(info(200ms).error().code(), px::ErrorCode::E4006);

  // Byte 255 cannot occur in UTF-8, so the answer is refused while being decoded, before any JSON
  // parsing.
  write_knobs(state(), {{"routes", {{"GET /user/info", {{"body_bytes", {34, 255, 34}}}}}}});
  EXPECT_THAT(info().error().text(), StartsWith("Invalid UTF-8 response: "));

  // A body given as a string goes out as it stands. This one is readable text but stops before the
  // value, so it gets past the UTF-8 check and fails as JSON.
  write_knobs(state(), {{"routes", {{"GET /user/info", {{"body", "{\"data\":"}}}}}});
  EXPECT_THAT(info().error().text(), StartsWith("Invalid JSON response: "));

  write_knobs(state(), PlainJson::object());
  // The route works again once the knobs are gone, so the failures above left nothing behind in
  // the panel.
  ASSERT_TRUE(info().has_value());
}

// A missing, unknown or ended session is 403 as the panel answers it, which
// the request core maps to E4004; the knob session_status brings back the
// older 401 (E4005).
TEST_F(PanelStandin, LostSessionsAre403UnlessTheKnobAsksFor401) {
  // The session has to be opened before its auth_data can be listed as ended in the knobs.
  const std::string auth = sign_in();
  const PlainJson ended = PlainJson::array({auth});
  struct Case {
    const char* name;
    PlainJson knobs;
    std::optional<std::string> auth;
    int status;
    px::ErrorCode code;
  };
  // The session_status knob changes only the status: both 401 cases keep the same message, while
  // the mapped code moves from E4004 to E4005.
  const Case cases[] = {
      {"unknown session", PlainJson::object(), "Bearer someone-else", 403, px::ErrorCode::E4004},
      {"no Authorization", PlainJson::object(), std::nullopt, 403, px::ErrorCode::E4004},
      {"ended session", {{"expired_auth", ended}}, auth, 403, px::ErrorCode::E4004},
      {"unknown session, 401 panel",
       {{"session_status", 401}},
       "Bearer someone-else",
       401,
       px::ErrorCode::E4005},
      {"ended session, 401 panel",
       {{"session_status", 401}, {"expired_auth", ended}},
       auth,
       401,
       px::ErrorCode::E4005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is replaced as a whole, so an expired_auth from the previous case does not reach
    // this one.
    write_knobs(state(), c.knobs);
    // The same request goes out twice: once raw for the status and text, once through api_get for
    // the code it is mapped to.
    const auto raw = ask(HttpMethod::Get, "/user/info", c.auth);
    EXPECT_EQ(raw.status, c.status);
    EXPECT_EQ(envelope_message(raw.body), kSessionOver);
    auto mapped = api_get(client(), c.auth, "/user/info");
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().code(), c.code);
  }

  write_knobs(state(), PlainJson::object());
  // The session listed as ended works again, so the knob hides it from the panel without
  // destroying it.
  EXPECT_EQ(ask(HttpMethod::Get, "/user/info", auth).status, 200);
  // auth_data may come as a query parameter instead of the header.
  std::string query = auth;
  // The auth_data contains a blank, which may not stand in a URL. Only the first one is replaced,
  // and without any blank replace would throw, since find returns npos.
  query.replace(query.find(' '), 1, "%20");
  EXPECT_EQ(ask(HttpMethod::Get, "/user/info?auth_data=" + query, std::nullopt).status, 200);
}

// Every refusal is 500 with the panel's reason; the request core reads it as
// a server error.
TEST_F(PanelStandin, RefusalsAre500WithTheReason) {
  const std::string auth = sign_in();
  struct Case {
    HttpMethod method;
    std::string path;
    // Decides whether auth goes along, so that a signed-in route is refused for the reason under
    // test and not for a lost session.
    bool signed_in;
    PlainJson body;
    const char* reason;
  };
  // Each case breaks one thing and keeps the rest acceptable. For example 123456 is an email code
  // the panel takes, so the registrations using it fail over the address or the invite code. A
  // null body stands for a request without one.
  const Case cases[] = {
      {HttpMethod::Post,
       "/passport/auth/login",
       false,
       {{"email", "user@panel.test"}, {"password", "wrong"}},
       "邮箱或密码错误"},
      {HttpMethod::Post,
       "/passport/auth/register",
       false,
       {{"email", "user@panel.test"}, {"email_code", "123456"}, {"password", "pw-2"}},
       "邮箱已在系统中存在"},
      {HttpMethod::Post,
       "/passport/auth/register",
       false,
       {{"email", "new@panel.test"}, {"email_code", "000000"}, {"password", "pw-2"}},
       "邮箱验证码有误"},
      {HttpMethod::Post,
       "/passport/auth/register",
       false,
       {{"email", "new@panel.test"},
        {"email_code", "123456"},
        {"invite_code", "NOPE"},
        {"password", "pw-2"}},
       "邀请码无效"},
      {HttpMethod::Post,
       "/passport/auth/forget",
       false,
       {{"email", "nobody@panel.test"}, {"email_code", "123456"}, {"password", "pw-2"}},
       "该邮箱不存在系统中"},
      {HttpMethod::Post,
       "/user/coupon/check",
       true,
       {{"code", "NOPE"}, {"plan_id", 1}},
       "优惠券无效"},
      {HttpMethod::Post, "/user/redeemgiftcard", true, {{"giftcard", "NOPE"}}, "兑换码无效"},
      {HttpMethod::Post,
       "/user/order/save",
       true,
       {{"plan_id", 99}, {"period", "month_price"}},
       "该订阅不存在"},
      {HttpMethod::Post,
       "/user/order/save",
       true,
       {{"plan_id", 1}, {"period", "two_year_price"}},
       "该订阅周期无法进行购买"},
      {HttpMethod::Post,
       "/user/order/save",
       true,
       {{"plan_id", 1}, {"period", "month_price"}, {"coupon_code", "NOPE"}},
       "优惠券无效"},
      {HttpMethod::Post,
       "/user/order/checkout",
       true,
       {{"trade_no", "0"}, {"method", 1}},
       "订单不存在或已支付"},
      {HttpMethod::Get, "/user/order/detail?trade_no=0", true, nullptr, "订单不存在"},
      {HttpMethod::Post, "/user/order/cancel", true, {{"trade_no", "0"}}, "订单不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.reason);
    // Views the string auth, which outlives the loop; no copy is made.
    const std::optional<std::string_view> who =
        c.signed_in ? std::optional<std::string_view>(auth) : std::nullopt;
    const auto raw = ask(c.method, c.path, who,
                         c.body.is_null() ? std::nullopt : std::optional<PlainJson>(c.body));
    EXPECT_EQ(raw.status, 500);
    EXPECT_EQ(envelope_message(raw.body), c.reason);
  }
  // None of the refused registrations made an account.
  EXPECT_EQ(ask(HttpMethod::Post, "/passport/auth/login", std::nullopt,
                PlainJson{{"email", "new@panel.test"}, {"password", "pw-2"}})
                .status,
            500);

  auto mapped = api_post_json(client(), auth, "/user/coupon/check", {{"code", "NOPE"}});
  ASSERT_FALSE(mapped.has_value());
  // The request core maps the panel's 500 to E4003 and keeps the reason one level down, with its
  // own prefix in front.
  EXPECT_EQ(mapped.error().code(), px::ErrorCode::E4003);
  ASSERT_NE(mapped.error().source(), nullptr);
  EXPECT_EQ(mapped.error().source()->display(), "服务器错误: 优惠券无效");
}

// A validation failure is 422 with the field's messages.
TEST_F(PanelStandin, ValidationFailuresAre422WithTheFieldErrors) {
  // A missing email and an empty one are the same failure and must give the same message, both in
  // the envelope and under the field's name.
  for (const PlainJson& body : {PlainJson::object(), PlainJson{{"email", ""}}}) {
    SCOPED_TRACE(body.dump());
    const auto raw = ask(HttpMethod::Post, "/passport/comm/sendEmailVerify", std::nullopt, body);
    EXPECT_EQ(raw.status, 422);
    EXPECT_EQ(envelope_message(raw.body), "邮箱不能为空");
    EXPECT_EQ(raw.body["errors"], OrderedJson::parse(R"({"email":["邮箱不能为空"]})"));
  }
}

// An account with a pending order cannot start another until that one is
// paid or cancelled.
TEST_F(PanelStandin, APendingOrderRefusesTheNextOne) {
  const std::string auth = sign_in();
  // One order that costs money and one that is free. They differ in how they are settled, which
  // decides the steps below.
  const PlainJson basic = {{"plan_id", 1}, {"period", "month_price"}};
  const PlainJson free_pro = {{"plan_id", 2}, {"period", "onetime_price"}};
  auto save = [&](const PlainJson& order) {
    return ask(HttpMethod::Post, "/user/order/save", auth, order);
  };
  // Checks the text as well as the status, because the panel's other refusals are 500 too.
  auto refused = [](const PanelResponse& r) {
    return r.status == 500 &&
           envelope_message(r.body) == "您有未付款或开通中的订单，请稍后再试或将其取消";
  };

  // Paid: a free order is paid at checkout.
  const auto first = save(free_pro);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(refused(save(basic)));
  const auto paid = ask(HttpMethod::Post, "/user/order/checkout", auth,
                        PlainJson{{"trade_no", first.body["data"]}, {"method", 1}});
  // Type -1 with true as data means that the order was settled at once, with nothing left to pay
  // or open.
  EXPECT_EQ(paid.body["type"], -1);
  EXPECT_EQ(paid.body["data"], true);

  // Cancelled; an unknown payment method leaves the order pending.
  const auto second = save(basic);
  // Accepted, which shows that the paid order no longer blocks new ones.
  ASSERT_EQ(second.status, 200);
  // The panel offers no method 9. The failed checkout must neither settle nor drop the order, so
  // the next save is still refused.
  const auto unknown_method = ask(HttpMethod::Post, "/user/order/checkout", auth,
                                  PlainJson{{"trade_no", second.body["data"]}, {"method", 9}});
  EXPECT_EQ(unknown_method.status, 500);
  EXPECT_EQ(envelope_message(unknown_method.body), "支付方式不可用");
  EXPECT_TRUE(refused(save(free_pro)));
  ASSERT_EQ(ask(HttpMethod::Post, "/user/order/cancel", auth,
                PlainJson{{"trade_no", second.body["data"]}})
                .status,
            200);
  const auto third = save(basic);
  ASSERT_EQ(third.status, 200);
  // A cancelled order's trade number is not given out again.
  EXPECT_NE(third.body["data"], second.body["data"]);

  // Paid through the payment provider's notification, once.
  const PlainJson notice = {{"trade_no", third.body["data"]}};
  // Sent without Authorization: the provider has no session, and the trade number alone says which
  // order was paid.
  const auto notified = ask(HttpMethod::Post, "/guest/payment/notify/standin/p1", std::nullopt, notice);
  EXPECT_EQ(notified.status, 200);
  const auto detail = ask(HttpMethod::Get,
                          "/user/order/detail?trade_no=" + third.body["data"].get<std::string>(),
                          auth, std::nullopt);
  EXPECT_EQ(detail.body["data"]["status"], 1);
  // Repeating the same notification is refused, so an order cannot be paid twice.
  EXPECT_EQ(ask(HttpMethod::Post, "/guest/payment/notify/standin/p1", std::nullopt, notice).status,
            500);
  // This order stays pending when the test ends; the next SetUp cancels it.
  EXPECT_EQ(save(free_pro).status, 200);
}

TEST_F(PanelStandin, NoticesComeFiveAPageAndOnlyShownOnes) {
  // Seven shown (as 1 and as true) and one hidden in between.
  PlainJson notices = PlainJson::array();
  // Of the ids 1 to 8, number 4 is hidden with 0, odd ones are shown with 1 and the other even
  // ones with true, so both spellings of "shown" occur on the first page.
  for (int id = 1; id <= 8; ++id) {
    notices.push_back({{"id", id},
                       {"title", "notice " + std::to_string(id)},
                       {"content", "text"},
                       {"show", id == 4       ? PlainJson(0)
                                : id % 2 == 1 ? PlainJson(1)
                                              : PlainJson(true)},
                       {"created_at", 1700000000 + id},
                       {"updated_at", 1700000000 + id}});
  }
  write_knobs(state(), {{"notices", notices}});
  const std::string auth = sign_in();
  struct Case {
    const char* query;
    std::vector<int> ids;
  };
  // Hidden notices are taken out before paging. The shown ids are 1, 2, 3, 5, 6, 7 and 8, so page
  // one ends at 6 and page two holds 7 and 8. Filtering after paging would leave only four on page
  // one. A page past the end is empty, not an error.
  const Case cases[] = {
      {"", {1, 2, 3, 5, 6}},
      {"?current=1", {1, 2, 3, 5, 6}},
      {"?current=2", {7, 8}},
      {"?current=3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto raw = ask(HttpMethod::Get, std::string("/user/notice/fetch") + c.query, auth);
    ASSERT_EQ(raw.status, 200);
    std::vector<int> ids;
    for (const auto& n : raw.body["data"]) ids.push_back(n["id"].get<int>());
    EXPECT_THAT(ids, ElementsAreArray(c.ids));
    // The total counts the shown notices over all pages, so it is 7 even on the empty third page.
    EXPECT_EQ(raw.body["total"], 7);
  }
  // The client's fetch reads the first page.
  StandinSession session(client(), auth);
  auto first_page = fetch_notices(session);
  ASSERT_TRUE(first_page.has_value());
  EXPECT_EQ(first_page->size(), 5u);
}

// Figures as the panel reports and charges them: numbers as JSON numbers,
// the allowance from the account's plan (GB as bytes, none without one), a
// percentage coupon as a percentage, the payment method's fee put on the
// order at checkout, and the site's own address in the guest configuration.
TEST_F(PanelStandin, FiguresAndChargesAreThePanels) {
  // A new account, since the suite's own one may already have a plan from another test. It stays
  // registered in the panel, so no other test may register the same address.
  const PlainJson who = {
      {"email", "figures@panel.test"}, {"password", "pw-2"}, {"email_code", "123456"}};
  const auto registered = ask(HttpMethod::Post, "/passport/auth/register", std::nullopt, who);
  ASSERT_EQ(registered.status, 200);
  const std::string auth = registered.body["data"]["auth_data"].get<std::string>();
  // Checks the JSON type before handing the value back; a client reading it leniently would not
  // notice a number sent as a string.
  auto allowance = [&](std::string_view route) {
    const auto raw = ask(HttpMethod::Get, route, auth);
    EXPECT_TRUE(raw.body["data"]["transfer_enable"].is_number_integer()) << raw.body.dump();
    return raw.body["data"]["transfer_enable"];
  };
  EXPECT_EQ(allowance("/user/info"), 0);
  EXPECT_EQ(allowance("/user/getSubscribe"), 0);
  const auto subscribe = ask(HttpMethod::Get, "/user/getSubscribe", auth);
  EXPECT_TRUE(subscribe.body["data"]["u"].is_number_integer());
  EXPECT_TRUE(subscribe.body["data"]["d"].is_number_integer());
  const auto plans = ask(HttpMethod::Get, "/user/plan/fetch", auth);
  for (const auto& plan : plans.body["data"]) {
    for (const char* key : {"month_price", "year_price", "transfer_enable"}) {
      // A price the plan does not offer may be missing or null; only the values that are there
      // must be integers.
      if (plan.contains(key) && !plan[key].is_null()) {
        EXPECT_TRUE(plan[key].is_number_integer()) << plan["name"] << " " << key;
      }
    }
  }
  const auto guest = ask(HttpMethod::Get, "/guest/comm/config", std::nullopt);
  EXPECT_EQ(guest.body["data"]["app_url"], base());

  struct Case {
    const char* coupon;
    const char* period;
    int method;
    // The total is what remains after the discount and never includes the fee: 1990 less HALF's
    // 995 is 995, and the fee of 15 is kept apart as handling_amount.
    std::int64_t total, discount, handling;
    int type;  // checkout's answer: 1 redirect, 0 QR
  };
  const Case cases[] = {
      // HALF is 50 %, method 1 takes 1.50 %: 995 x 1.5 % = 14.925, rounded 15
      {"HALF", "month_price", 1, 995, 995, 15, 1},
      // SAVE10 takes 1000 cents off, method 2 a fixed 100
      {"SAVE10", "quarter_price", 2, 4490, 1000, 100, 0},
  };
  std::string trade_no;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coupon);
    // Checkout with either method only starts a payment, so the previous order is still pending
    // and would block the next save.
    if (!trade_no.empty()) {
      ASSERT_EQ(ask(HttpMethod::Post, "/user/order/cancel", auth, PlainJson{{"trade_no", trade_no}})
                    .status,
                200);
    }
    const auto saved =
        ask(HttpMethod::Post, "/user/order/save", auth,
            PlainJson{{"plan_id", 1}, {"period", c.period}, {"coupon_code", c.coupon}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    trade_no = saved.body["data"].get<std::string>();
    // Asks the panel again on each call, so the same expression shows the order before and after
    // checkout.
    auto detail = [&] {
      return ask(HttpMethod::Get, "/user/order/detail?trade_no=" + trade_no, auth).body["data"];
    };
    EXPECT_EQ(detail()["total_amount"], c.total);
    EXPECT_EQ(detail()["discount_amount"], c.discount);
    // No fee is known before a payment method is chosen; the field is null until checkout, not 0.
    EXPECT_EQ(detail()["handling_amount"], nullptr);
    const auto checkout = ask(HttpMethod::Post, "/user/order/checkout", auth,
                              PlainJson{{"trade_no", trade_no}, {"method", c.method}});
    ASSERT_EQ(checkout.status, 200);
    EXPECT_EQ(checkout.body["type"], c.type);
    EXPECT_EQ(detail()["handling_amount"], c.handling);
    EXPECT_EQ(detail()["payment_id"], c.method);
    // Unchanged by checkout: the fee is recorded beside the total, not added to it.
    EXPECT_EQ(detail()["total_amount"], c.total);
  }

  // Paid: the plan's 100 GB become the account's allowance.
  ASSERT_EQ(ask(HttpMethod::Post, "/guest/payment/notify/standin/p1", std::nullopt,
                PlainJson{{"trade_no", trade_no}})
                .status,
            200);
  // 100 GB are 107374182400 bytes. The shift has to be done in 64 bits, as the result does not fit
  // an int. The order paid is the last case's, the only one left uncancelled.
  EXPECT_EQ(allowance("/user/info"), std::int64_t{100} << 30);
  EXPECT_EQ(allowance("/user/getSubscribe"), std::int64_t{100} << 30);
  EXPECT_EQ(ask(HttpMethod::Get, "/user/getSubscribe", auth).body["data"]["plan"]["name"], "Basic");
}

// The panel lists payment methods without its enable and sort columns.
TEST_F(PanelStandin, PaymentMethodsCarryNoEnableOrSort) {
  const std::string auth = sign_in();
  const auto raw = ask(HttpMethod::Get, "/user/order/getPaymentMethod", auth);
  ASSERT_EQ(raw.status, 200);
  ASSERT_EQ(raw.body["data"].size(), 2u);
  for (const auto& m : raw.body["data"]) {
    SCOPED_TRACE(m.dump());
    std::vector<std::string> keys;
    for (const auto& [key, value] : m.items()) keys.push_back(key);
    // Order does not matter, but the set must match exactly, so an extra enable or sort key would
    // fail here.
    EXPECT_THAT(
        keys, ::testing::UnorderedElementsAre("id", "name", "payment", "icon", "handling_fee_fixed",
                                              "handling_fee_percent"));
  }
  // A string with two decimals on the wire; the fetch below shows the client's number 1.5 made
  // from it.
  EXPECT_EQ(raw.body["data"][0]["handling_fee_percent"], "1.50");
  StandinSession session(client(), auth);
  auto methods = fetch_payment_methods(session);
  ASSERT_TRUE(methods.has_value()) << methods.error().reason();
  ASSERT_EQ(methods->size(), 2u);
  EXPECT_EQ((*methods)[0].handling_fee_percent, 1.5);
  // The missing column reads as no value and does not fail the record.
  EXPECT_EQ((*methods)[1].sort, std::nullopt);
}

// The flag parameter, else the User-Agent, picks the format: "meta" or
// "clash" in it (any letter case) gets the YAML, anything else the Base64
// list of URIs.
TEST_F(PanelStandin, SubscriptionFormatFollowsTheFlagThenTheUserAgent) {
  const std::string yaml = read_text(PX_SUB_FIXTURE);
  // the header carries the numbers /user/getSubscribe reports
  const auto subscribe = ask(HttpMethod::Get, "/user/getSubscribe", sign_in());
  const std::string user_info =
      "upload=1024; download=2048; total=" +
      std::to_string(subscribe.body["data"]["transfer_enable"].get<std::int64_t>()) +
      "; expire=1900000000";
  // The expected list in the panel's order. The ss entry packs "method:password" in Base64, so the
  // blank and the @ in the password do no harm to the URI; names after # are percent-encoded
  // UTF-8.
  const std::vector<std::string> uris = {
      "ss://" + px::base64_encode("aes-128-gcm:p@ss: word") +
          "@hk1.example.net:8388#%E9%A6%99%E6%B8%AF%2001",
      "trojan://198.51.100.7:443#Japan%2002",
      "vmess://us3.example.net:10086#US%2003",
  };
  struct Case {
    const char* flag;
    std::optional<std::string> user_agent;
    bool yaml;
  };
  // In the last row the flag overrules the agent: it names neither word, so the Base64 list is
  // sent even though the agent alone would have got the YAML.
  const Case cases[] = {
      {"", "mihomo/1.18 meta", true},
      {"", "ClashMeta/1.0", true},
      {"", "clash-verge/v1.3.8", true},
      {"", std::nullopt, false},
      {"", "curl/8.5.0", false},
      {"meta", "curl/8.5.0", true},
      {"sing-box", "clash-verge/v1.3.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("flag=") + c.flag + " UA=" + c.user_agent.value_or("(none)"));
    std::string query = std::string("token=") + kSubToken;
    // An empty flag in the table means that the parameter is left out, not sent without a value.
    if (*c.flag != '\0') query += std::string("&flag=") + c.flag;
    const auto sub = download(query, c.user_agent);
    EXPECT_EQ(sub.status, 200);
    // Sent with both formats, so it is checked before the two ways part.
    EXPECT_EQ(sub.header("subscription-userinfo"), user_info);
    EXPECT_THAT(sub.header("Content-Type").value_or(""),
                StartsWith(c.yaml ? "text/yaml" : "text/plain"));
    if (c.yaml) {
      EXPECT_EQ(sub.body, yaml);
      continue;
    }
    auto decoded = px::base64_decode(sub.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    std::vector<std::string> lines;
    std::istringstream in(*decoded);
    for (std::string line; std::getline(in, line);) {
      // getline splits at the line feed only, so a list with CRLF line ends would leave a carriage
      // return on each URI.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    EXPECT_THAT(lines, ElementsAreArray(uris));
  }
  // The case without a User-Agent really sent none.
  bool bare = false;
  // An HTTP client may add a User-Agent of its own accord, so the panel's log is asked whether the
  // header was really absent.
  for (const auto& r : requests_sent(state())) {
    if (r["path"] == "/api/v1/client/subscribe" && !r["headers"].contains("User-Agent")) {
      bare = true;
    }
  }
  EXPECT_TRUE(bare);
}

// An account that may not use the service gets 200 with nothing in it; an
// unknown token is refused.
TEST_F(PanelStandin, SubscriptionOfAnExpiredUserIsEmpty) {
  struct Case {
    const char* name;
    PlainJson knobs;
    const char* token;
    int status;
    bool empty;
  };
  // The second row shows that the knob goes by email: with another address listed, this account
  // still gets its subscription.
  const Case cases[] = {
      {"listed", {{"expired_users", PlainJson::array({"user@panel.test"})}}, kSubToken, 200, true},
      {"someone else listed",
       {{"expired_users", PlainJson::array({"other@panel.test"})}},
       kSubToken,
       200,
       false},
      {"unknown token", PlainJson::object(), "no-such-token", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_knobs(state(), c.knobs);
    // The Clash agent would normally get the YAML, so an empty body comes from the expiry and not
    // from the chosen format.
    const auto sub = download(std::string("token=") + c.token, "clash-verge/v1.3.8");
    EXPECT_EQ(sub.status, c.status);
    EXPECT_EQ(sub.body.empty(), c.empty);
    if (c.status == 403) {
      // Parsed without exceptions: a body that is not JSON becomes a discarded value and fails the
      // comparison instead of throwing out of the test.
      EXPECT_EQ(envelope_message(OrderedJson::parse(sub.body, nullptr, false)), "token is error");
    }
  }
}

// The same panel requests through the gateway: the panel path travels
// enciphered, the Authorization header reaches the panel unchanged.
TEST_F(PanelStandin, GatewayRouteReachesThePanel) {
  const fs::path tls = *dir_ / "tls";
  // The script has to finish before the gateway starts, which needs the certificate and key from
  // this directory; the client needs ca.pem from it.
  const auto made = run_to_end({.argv = {"bash", PX_MAKE_TEST_CA, tls.string()}});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  fs::create_directories(*dir_ / "gateway");
  // The gateway gets the running panel as its upstream, so both test processes are in use at once;
  // this one ends with the test.
  auto gateway = std::make_unique<Standin>(
      std::vector<std::string>{PX_STANDIN_GATEWAY, "--cert", (tls / "server.pem").string(), "--key",
                               (tls / "server.key").string(), "--gateway-id", kGatewayId,
                               "--crypto-key", kKeyText, "--state-dir",
                               (*dir_ / "gateway").string(), "--upstream", base() + "/"},
      "listening https://127.0.0.1:");
  px::http::ClientOptions options;
  // The gateway's certificate comes from the test CA, which the system does not know; without this
  // file the TLS handshake would fail.
  options.extra_ca_file = tls / "ca.pem";
  auto http = std::make_shared<const px::http::Client>(std::move(options));
  const std::string gateway_base = "https://127.0.0.1:" + std::to_string(gateway->port);
  auto gw = gateway::new_gateway_client(gateway_base, kGatewayId, kKeyText, http);
  ASSERT_TRUE(gw.has_value());
  ApiClient through = gateway_api_client(gateway_base, "/api/v1", *gw, 30s);

  // Signs in directly with the panel, before the count is taken, so that the difference below
  // holds the gateway's requests alone.
  const std::string auth = sign_in();
  const std::size_t before = requests_sent(state()).size();
  auto user = fetch_user_info(through, auth);
  ASSERT_TRUE(user.has_value()) << user.error().display();
  EXPECT_EQ(user->email, "user@panel.test");
  auto seen = requests_sent(state());
  // The user merge takes two requests, getSubscribe and then info, so exactly two are added and
  // the last one is info.
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen.back()["path"], "/api/v1/user/info");
  EXPECT_EQ(seen.back()["headers"]["Authorization"], auth);

  // A refused push is the gateway's error; nothing goes to the panel directly.
  ApiClient wrong_id =
      gateway_api_client(gateway_base, "/api/v1",
                         *gateway::new_gateway_client(gateway_base, "other", kKeyText, http), 30s);
  // This client has the right key but an id the gateway was not started with. The unchanged count
  // after it shows that the request was not retried around the gateway.
  EXPECT_FALSE(api_get(wrong_id, auth, "/user/info").has_value());
  EXPECT_EQ(requests_sent(state()).size(), before + 2);
}

}  // namespace
}  // namespace px::api
