// The panel call context and the expiry handling: the API address, the
// route, the reaction to an expired session and the error-chain lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "app/app_handle.h"
#include "auth/panel_context.h"
#include "auth/user_refresh.h"
#include "commands/account/shop_commands.h"
#include "commands/auth/session_commands.h"
#include "commands/auth/subscription_commands.h"
#include "commands/auth/user_refresh_commands.h"
#include "core/runtime_config.h"
#include "px-api/panel_test_peer.h"
#include "px/api/cache.h"
#include "px/api/runtime.h"
#include "px/api/v2board/invite_data.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/user.h"
#include "shell/fake_shell.h"
#include "state/app_data.h"
#include "state/subscription_file.h"
#include "support/app_data_reset.h"
#include "support/log_capture.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace pexora::commands {
namespace {

using auth::log_error_chain;
using auth::panel_api_context;
using auth::refresh_user_once;
using auth::stop_user_refresh;
using auth::user_refresh_task;

using px::api::CacheKey;
using test_support::LogCapture;
using test_support::page_text;

// One process-wide set-up for the whole binary: paths, the API runtime and a
// fake shell as the application handle (both are write-once).
class AccountEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    test_support::ensure_test_paths();
    // Starts from the defaults and changes only the panel timeouts, so the other settings stay as
    // the library gives them.
    px::api::ApiRuntime runtime = px::api::default_api_runtime();
    // Every panel answers on loopback; the limits only end a request that hangs.
    runtime.panel_timeouts = {std::chrono::seconds(30), std::chrono::seconds(30),
                              std::chrono::seconds(30)};
    px::api::init_api_runtime(std::move(runtime));
    app::set_app_handle(std::make_shared<shell::FakeShell>());
  }
};
// The variable exists for its initialiser, which registers the environment during static
// initialisation and so before the tests run. GoogleTest owns the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AccountEnvironment);

// Returns copies in the order of emission, so back() is the latest. The shell lives as long as the
// binary and keeps the events of earlier tests, which is why callers compare with a count taken
// before.
std::vector<shell::FakeShell::Event> events_named(std::string_view name) {
  auto shell = std::dynamic_pointer_cast<shell::FakeShell>(app::app_handle());
  std::vector<shell::FakeShell::Event> out;
  for (auto& e : shell->events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

// The error text that a page receives is itself JSON with "code" and "message", so the tests read
// the fields from there.
nlohmann::json error_record(const px::AppError& error) {
  return nlohmann::json::parse(page_text(error));
}

class PanelCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_app_data_store();
    px::api::cache_clear();
    // The base ends with a slash on purpose: the answers are registered under paths with single
    // slashes, so each request of these tests also relies on the slash being trimmed.
    px::api::set_active_api({panel_.base() + "/", "/api/v1"});
    ASSERT_TRUE(state::set_credentials(state::auth_credentials_new("tok-1", "Bearer auth-1")));
  }
  // The refresh task is stopped first, since it would otherwise go on against a store that is
  // being reset and a panel about to be destroyed. This also runs after a failed ASSERT.
  void TearDown() override {
    stop_user_refresh();
    test_support::reset_app_data_store();
  }
  static std::string user_info_body() {
    return R"({"data":{"email":"a@b.test","transfer_enable":1,"u":0,"d":0,"uuid":"u-1","banned":0}})";
  }
  px::api::test::TestPanel panel_;
};

// Both slashes are trimmed from the transport's address only. The API base and path stay as
// configured, even where the path has no leading slash.
TEST(PanelCallContext, TrailingSlashesLeaveTheRouteButNotTheApiBase) {
  px::api::set_active_api({"http://127.0.0.1:9//", "api/v1"});
  auto client = panel_api_context(std::chrono::milliseconds(1000));
  ASSERT_TRUE(client.has_value()) << page_text(client.error());
  EXPECT_EQ(client->api_base, "http://127.0.0.1:9//");
  EXPECT_EQ(client->api_path, "api/v1");
  auto* direct = std::get_if<px::api::DirectTransport>(&client->transport);
  // get_if gives null when the context holds another transport, so this has to be settled before
  // the pointer is used.
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->base_url, "http://127.0.0.1:9");
}

// The first error gives three lines, one for itself and one for each of its two causes, outermost
// first. The second has no cause and gives one line, which makes four in all.
TEST(PanelCallContext, ErrorChainNamesTheFailureAndEachCause) {
  LogCapture logs;
  auto inner = std::make_shared<px::ErrorCause>("connection reset");
  auto outer = std::make_shared<px::ErrorCause>("request failed", inner);
  log_error_chain("API", px::AppError::e4003(outer));
  log_error_chain("Login", px::AppError::e4004("refused"));
  auto lines = logs.messages("pexora_lib::commands::auth");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[API] error: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[API] source[0]: request failed");
  EXPECT_EQ(lines[2], "[API] source[1]: connection reset");
  EXPECT_EQ(lines[3].rfind("[Login] error: ", 0), 0u) << lines[3];
}

TEST_F(PanelCommandTest, ExpiredSessionClearsTheCacheStopsTheRefreshAndTellsTheFrontEndOnce) {
  panel_.answer("GET /api/v1/user/getSubscribe", 401, R"({"message":"expired"})");
  // Seeds an entry that has nothing to do with the failing request, so an empty cache afterwards
  // shows that the whole cache was cleared.
  px::api::cache_set(CacheKey::plans(), std::vector<px::api::Plan>{});
  // The task must be running beforehand, or the later check that it has stopped would prove
  // nothing.
  ASSERT_TRUE(user_refresh_task().start());
  const auto before = events_named("session_expired").size();
  LogCapture logs;

  auto reply = get_user_info();

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(error_record(reply.error())["code"], "E4005");
  EXPECT_EQ(px::api::ApiCache::instance().size(), 0u);
  EXPECT_FALSE(get_user_refresh_status());
  auto events = events_named("session_expired");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().payload.dump(), R"({"reason":"token_expired"})");
  std::size_t warnings = 0;
  // Counts the exact message and does not just look for it, because a second warning would mean
  // that the expiry was handled twice.
  for (const auto& r : logs.records()) {
    warnings += r.message == "[Auth] Token expired, clearing cache and stopping refresh task";
  }
  EXPECT_EQ(warnings, 1u);
  // This is part of the fixture's authorisation value, which is sent with the request and must
  // stay out of the log.
  EXPECT_FALSE(logs.any_contains("auth-1")) << "the auth data reached the log";
}

// The panel answers a lost session with 403; it ends the session as a 401
// does, while the record keeps the code of a refused access.
TEST_F(PanelCommandTest, ForbiddenEndsTheSessionLikeAnExpiredToken) {
  // A different command from the one in the expired-token test: ending the session does not depend
  // on which request met the refusal.
  panel_.answer("POST /api/v1/user/order/cancel", 403, R"({"message":"未登录或登陆已过期"})");
  px::api::cache_set(CacheKey::plans(), std::vector<px::api::Plan>{});
  ASSERT_TRUE(user_refresh_task().start());
  const auto before = events_named("session_expired").size();

  LogCapture logs;

  auto reply = cancel_order("T-1");

  ASSERT_FALSE(reply.has_value());
  auto record = error_record(reply.error());
  EXPECT_EQ(record["code"], "E4004");
  EXPECT_EQ(record["message"], "访问被拒绝: 未登录或登陆已过期");
  EXPECT_EQ(px::api::ApiCache::instance().size(), 0u);
  EXPECT_FALSE(get_user_refresh_status());
  EXPECT_EQ(events_named("session_expired").size(), before + 1);
  // A refused request all the same: its chain is logged under "API".
  auto lines = logs.messages("pexora_lib::commands::auth");
  // The expiry notice and the error chain share one log target, so they are counted separately,
  // and each has to appear exactly once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[Auth] Token expired, clearing cache and stopping refresh task"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[API] error: "); }),
            1)
      << ::testing::PrintToString(lines);
}

// The panel refuses with 500 and its reason; the reason reaches the record,
// and for a code check it is the answer itself.
TEST_F(PanelCommandTest, RefusalsWithAReasonShowIt) {
  // Saving an order has no answer that could carry a refusal, so the reason arrives as an error.
  // The message is built in layers: the failed request, then the server error, then the panel's
  // own words.
  panel_.answer("POST /api/v1/user/order/save", 500, R"({"message":"您有未付款或开通中的订单"})");
  auto saved = save_order(1, "month_price", std::nullopt);
  ASSERT_FALSE(saved.has_value());
  auto record = error_record(saved.error());
  EXPECT_EQ(record["code"], "E4003");
  EXPECT_EQ(record["message"], "网络请求失败: 服务器错误: 您有未付款或开通中的订单");

  panel_.answer("POST /api/v1/user/coupon/check", 500, R"({"message":"优惠券已过期"})");
  // The check itself succeeded in finding out that the coupon is no good, so the reply holds a
  // value with "valid" false and not an error. Redeeming a gift card below works the same way.
  auto coupon = check_coupon(1, "OLD");
  ASSERT_TRUE(coupon.has_value()) << page_text(coupon.error());
  EXPECT_EQ(coupon->dump(),
            R"({"valid":false,"name":null,"type":null,"value":null,"error":"优惠券已过期"})");
  panel_.answer("POST /api/v1/user/redeemgiftcard", 500, R"({"message":"兑换码无效"})");
  auto gift = redeem_gift_card("G");
  ASSERT_TRUE(gift.has_value()) << page_text(gift.error());
  EXPECT_EQ((*gift)["error"], "兑换码无效");
  // Without a reason a 5xx stays a failed request.
  panel_.answer("POST /api/v1/user/coupon/check", 502, "[1]");
  // The new answer for the route replaces the earlier one. The body is valid JSON but has no
  // message, so there is nothing to show as the coupon's verdict and the call fails.
  auto failed = check_coupon(1, "X");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_record(failed.error())["code"], "E4003");
}

// Every failure of the notices request is an empty list, stored and served
// for the entry's whole life like a list the panel gave.
TEST_F(PanelCommandTest, NoticesOfAFailedRequestAreAnEmptyListThatIsKept) {
  const std::string notice =
      R"({"data":[{"id":1,"title":"T","content":"C","show":1,"created_at":1,"updated_at":2}]})";
  struct Case {
    int status;
    std::string body;
  };
  // The three kinds of failure: a server error, an expired session, and a success whose data has
  // the wrong shape.
  const Case cases[] = {{500, R"({"message":"down"})"},
                        {401, R"({"message":"expired"})"},
                        {200, R"({"data":"not a list"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Without this the empty list stored in the round before would answer, and the new failure
    // would not be requested.
    px::api::cache_clear();
    ASSERT_TRUE(user_refresh_task().start());
    const auto expired_before = events_named("session_expired").size();
    // The panel's count grows over the rounds, so each round compares with its own starting
    // number.
    const auto sent_before = panel_.count("/api/v1/user/notice/fetch");
    panel_.answer("GET /api/v1/user/notice/fetch", c.status, c.body);

    auto first = get_notices();
    ASSERT_TRUE(first.has_value()) << page_text(first.error());
    EXPECT_EQ(first->dump(), "[]");
    // The panel answers again, but the stored empty list is still fresh.
    panel_.answer("GET /api/v1/user/notice/fetch", 200, notice);
    auto second = get_notices();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->dump(), "[]");
    // Two calls, one request: the second was served from the stored empty list although the panel
    // had a notice by then.
    EXPECT_EQ(panel_.count("/api/v1/user/notice/fetch"), sent_before + 1);
    // Not even a 401 ends the session here.
    EXPECT_EQ(events_named("session_expired").size(), expired_before);
    EXPECT_TRUE(get_user_refresh_status());
    // Leaves the task stopped for the next round, which asserts that start() succeeds.
    stop_user_refresh();
  }
  // Only removing the stored entry brings the notice out, which shows that the empty list came
  // from the cache and not from the panel.
  px::api::cache_clear();
  auto fetched = get_notices();
  ASSERT_TRUE(fetched.has_value());
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0]["title"], "T");
}

TEST_F(PanelCommandTest, InviteCodeCreationDropsTheInvitationSummaryOnlyWhenCreated) {
  struct Case {
    int status;
    std::string body;
    std::string code;  // empty: created
    std::string text;  // the refusal's reason
  };
  // A success status decides, whatever the body says: the 200 row carries a failure message and
  // still counts as created. A message that is not a string, such as 5, gives way to the default
  // text. The 401 row leaves its text empty because only its code is checked.
  const Case cases[] = {
      {200, R"({"message":"失败了"})", "", ""},
      {201, "{}", "", ""},
      {422, R"({"message":"邀请码数量已达上限"})", "E4003", "邀请码数量已达上限"},
      {422, R"({"message":5})", "E4003", "生成邀请码失败"},
      {401, R"({"message":"expired"})", "E4005", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Default-made records are enough, as only their presence is looked at. They are set again in
    // each round because a round may drop them.
    px::api::cache_set(CacheKey::invite_info(), px::api::InviteData{});
    px::api::cache_set(CacheKey::plans(), std::vector<px::api::Plan>{});
    ASSERT_TRUE(user_refresh_task().start());
    const auto expired_before = events_named("session_expired").size();
    panel_.answer("GET /api/v1/user/invite/save", c.status, c.body);

    auto reply = generate_invite_code();

    auto& cache = px::api::ApiCache::instance();
    // Both lookups come after the command and before the checks, so the branches below judge the
    // same state of the cache.
    const bool invite_kept =
        px::api::cache_get<px::api::InviteData>(CacheKey::invite_info()).has_value();
    const bool plans_kept =
        px::api::cache_get<std::vector<px::api::Plan>>(CacheKey::plans()).has_value();
    if (c.code.empty()) {
      ASSERT_TRUE(reply.has_value()) << page_text(reply.error());
      EXPECT_FALSE(invite_kept);
      EXPECT_TRUE(plans_kept);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(error_record(reply.error())["code"], c.code);
      if (!c.text.empty()) {
        ASSERT_NE(reply.error().source(), nullptr);
        EXPECT_EQ(reply.error().source()->display(), c.text);
      }
    }
    // An expired session clears the whole cache, while any other outcome touches the summary at
    // most and leaves the refresh running and the front end untold.
    if (c.code == "E4005") {
      EXPECT_EQ(cache.size(), 0u);
      EXPECT_FALSE(get_user_refresh_status());
      EXPECT_EQ(events_named("session_expired").size(), expired_before + 1);
    } else {
      // For a created code c.code is empty, so the summary must be gone; for the 422 rows it is
      // "E4003", so the summary must still be there.
      EXPECT_EQ(invite_kept, !c.code.empty());
      EXPECT_TRUE(get_user_refresh_status());
      EXPECT_EQ(events_named("session_expired").size(), expired_before);
    }
    stop_user_refresh();
  }
}

TEST_F(PanelCommandTest, ARedeemedGiftCardDropsTheCachedUserAndARefusalKeepsIt) {
  struct Case {
    int status;
    std::string body;
    bool success;
  };
  // A 200 is not enough for success: the last row has no "data" and counts as a refusal, so the
  // cached user has to survive it.
  const Case cases[] = {{200, R"({"data":true})", true},
                        {200, R"({"data":{"type":2,"value":30}})", true},
                        {400, R"({"message":"兑换码无效"})", false},
                        {200, R"({"message":"no data"})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Set anew in each round, since a successful redemption removes the user.
    px::api::cache_set(CacheKey::user_info(), px::api::User{});
    px::api::cache_set(CacheKey::plans(), std::vector<px::api::Plan>{});
    panel_.answer("POST /api/v1/user/redeemgiftcard", c.status, c.body);

    auto reply = redeem_gift_card("G-1");

    ASSERT_TRUE(reply.has_value()) << page_text(reply.error());
    EXPECT_EQ((*reply)["success"], c.success);
    // Presence is the exact opposite of success: a redeemed card may have changed the account, so
    // the old record must not be served. The plans do not depend on it and stay.
    EXPECT_EQ(px::api::cache_get<px::api::User>(CacheKey::user_info()).has_value(), !c.success);
    EXPECT_TRUE(px::api::cache_get<std::vector<px::api::Plan>>(CacheKey::plans()).has_value());
  }
  // Compares the last request's body as text: the card code is the only field sent.
  EXPECT_EQ(panel_.requests().back().body, R"({"giftcard":"G-1"})");
}

TEST_F(PanelCommandTest, WithoutCredentialsNothingIsSent) {
  ASSERT_TRUE(state::clear_credentials());
  // The five commands run while the braced list is built, before the first check. Each one refuses
  // with the same code and the sign-in message.
  for (auto reply : {save_order(1, "month_price", std::nullopt), get_order_detail("T"),
                     checkout_order("T", 1), redeem_gift_card("G"), check_coupon(1, "C")}) {
    ASSERT_FALSE(reply.has_value());
    auto record = error_record(reply.error());
    EXPECT_EQ(record["code"], "E3003");
    EXPECT_NE(record["message"].get<std::string>().find("未登录"), std::string::npos);
  }
  // The panel belongs to this test alone, so zero means that none of the five calls reached it.
  EXPECT_EQ(panel_.requests().size(), 0u);
}

// Unlike get_user_info, the session check only reports. The same 401 gives false, with no event
// and no cleared cache.
TEST_F(PanelCommandTest, SessionCheckWithAnExpiredTokenIsFalseAndQuiet) {
  panel_.answer("GET /api/v1/user/info", 401, R"({"message":"expired"})");
  px::api::cache_set(CacheKey::plans(), std::vector<px::api::Plan>{});
  const auto before = events_named("session_expired").size();
  EXPECT_FALSE(check_session());
  EXPECT_EQ(events_named("session_expired").size(), before);
  // SetUp emptied the cache, so the one entry is the plans record set above.
  EXPECT_EQ(px::api::ApiCache::instance().size(), 1u);
}

TEST_F(PanelCommandTest, SignInSendsTheBodyInOrderAndStoresTheSession) {
  panel_.answer("POST /api/v1/passport/auth/login", 200,
                R"({"data":{"token":"tok-9","auth_data":"Bearer auth-9"}})");
  // Sign-in goes on to request the user with the new session, so these two routes need answers as
  // well.
  panel_.answer("GET /api/v1/user/getSubscribe", 200, R"({"data":{"subscribe_url":null}})");
  panel_.answer("GET /api/v1/user/info", 200, user_info_body());
  LogCapture logs;

  auto user = login("a@b.test", "pw-secret");

  ASSERT_TRUE(user.has_value()) << page_text(user.error());
  auto sent = panel_.requests();
  // The login comes first and is followed by at least two requests. The indexes below depend on
  // that, hence the assert.
  ASSERT_GE(sent.size(), 3u);
  // A text comparison, so the order of the fields counts as well as their values.
  EXPECT_EQ(sent[0].body, R"({"email":"a@b.test","password":"pw-secret"})");
  // The fixture has already stored a session, and the login must still go out without its
  // authorisation.
  EXPECT_EQ(sent[0].headers.count("Authorization"), 0u);
  // The following request carries the value just received and not the fixture's "Bearer auth-1",
  // so the new session is in use at once.
  EXPECT_EQ(sent[1].headers["Authorization"], "Bearer auth-9");
  auto stored = state::load_credentials();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->token, "tok-9");
  // The capture began before the login, so it covers the password as well as the authorisation
  // received in the answer.
  EXPECT_FALSE(logs.any_contains("pw-secret"));
  EXPECT_FALSE(logs.any_contains("auth-9"));
}

TEST_F(PanelCommandTest, SignInRefusalsAreRuntimeErrorsWithThePanelText) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // A 401 here means a wrong sign-in and not an expired session, so it has the code E3003 like the
  // other refusals. The array body has no message and gets the default text. The row with the
  // empty text checks the code alone, since an empty text is found in any message.
  const Case cases[] = {
      {200, R"({"data":null})", "登录响应缺少 token"},
      {200, R"({"data":{"token":"t","auth_data":5}})", "登录响应缺少 auth_data"},
      {422, R"({"message":""})", ""},
      {500, R"([1])", "登录失败"},
      {401, R"({"message":"bad"})", "bad"},
  };
  for (const Case& c : cases) {
    panel_.answer("POST /api/v1/passport/auth/login", c.status, c.body);
    auto reply = login("a@b.test", "pw");
    ASSERT_FALSE(reply.has_value()) << c.body;
    auto record = error_record(reply.error());
    EXPECT_EQ(record["code"], "E3003") << c.body;
    EXPECT_NE(record["message"].get<std::string>().find(c.text), std::string::npos)
        << c.body << " -> " << record["message"];
  }
}

TEST_F(PanelCommandTest, ARefreshPassAnnouncesTheUserAndLeavesAFreshEntry) {
  panel_.answer("GET /api/v1/user/getSubscribe", 200,
                R"({"data":{"email":"a@b.test","subscribe_url":null}})");
  panel_.answer("GET /api/v1/user/info", 200, user_info_body());
  const auto before = events_named("user_info_updated").size();

  // Called directly and not through the task, so the pass runs on this thread and its event is
  // there when the call returns.
  refresh_user_once();

  auto events = events_named("user_info_updated");
  ASSERT_EQ(events.size(), before + 1);
  // Fixes the number of fields the front end receives, so a field added to or removed from the
  // record shows here.
  EXPECT_EQ(events.back().payload.size(), 14u);
  EXPECT_EQ(events.back().payload["email"], "a@b.test");
  // The count is taken after the pass. If it does not move while get_user_info succeeds, the
  // answer came from the cache.
  const auto requests = panel_.requests().size();
  ASSERT_TRUE(get_user_info().has_value());
  EXPECT_EQ(panel_.requests().size(), requests) << "the pass left no fresh entry";
}

TEST_F(PanelCommandTest, ARefreshPassThatMeetsAnExpiredSessionStopsTheRefresh) {
  panel_.answer("GET /api/v1/user/getSubscribe", 401, R"({"message":"expired"})");
  start_user_refresh();
  ASSERT_TRUE(get_user_refresh_status());
  LogCapture logs;

  refresh_user_once();

  EXPECT_FALSE(get_user_refresh_status());
  auto lines = logs.messages();
  // Finds the first line with the prefix. The results are iterators into lines, so their
  // comparison is a comparison of logging order.
  auto find = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  auto expired = find("[Auth] Token expired");
  auto stop = find("[UserRefresh] Stop signal sent");
  auto first = find("[UserRefresh] Failed to refresh user info: ");
  auto second = find("[RefreshTask] Failed to refresh user info: ");
  // One assert covers the four: the comparisons below put the other three before this one, so none
  // of them can be the end either.
  ASSERT_NE(second, lines.end());
  // The order shows how the error travels: the expiry is handled first and stops the task, then
  // the failure is logged where the user is fetched, and last by the pass that called it.
  EXPECT_LT(expired, stop);
  EXPECT_LT(stop, first);
  EXPECT_LT(first, second);
  // From the first ": " onwards the two lines must be equal, so both report the same error and
  // only the prefix differs.
  EXPECT_EQ(first->substr(first->find(": ")), second->substr(second->find(": ")));
}

TEST_F(PanelCommandTest, APassInFlightAtLogOutAnnouncesNothingAndHoldsNoStartBack) {
  // The pass hangs at the panel until the test lets it go.
  const auto hang = std::chrono::minutes(10);
  panel_.answer("GET /api/v1/user/getSubscribe", 200,
                R"({"data":{"email":"a@b.test","subscribe_url":null}})", hang);
  panel_.answer("GET /api/v1/user/info", 200, user_info_body(), hang);
  // A short period makes a pass come up quickly, so the test does not wait for the normal minute.
  user_refresh_task().set_period(std::chrono::milliseconds(20));
  // Undoes the changes on every way out, a failed ASSERT included. The panel is released first so
  // that a hanging pass can end, then the task is stopped, and then the period of the process-wide
  // task goes back to 60 seconds.
  struct Restore {
    px::api::test::TestPanel& panel;
    ~Restore() {
      panel.release();
      stop_user_refresh();
      user_refresh_task().set_period(std::chrono::seconds(60));
    }
  } restore{panel_};
  const auto before = events_named("user_info_updated").size();
  start_user_refresh();
  // A request at the panel proves that the pass is in flight. Logging out earlier would not test
  // the overlap.
  ASSERT_TRUE(test_support::eventually([&] { return !panel_.requests().empty(); }));

  ASSERT_TRUE(logout().has_value());
  // Started on another thread, so a start that waited for the old pass shows as a timeout after
  // ten seconds and does not block the test for as long as the panel hangs.
  auto restarted = std::async(std::launch::async, [] { start_user_refresh(); });
  const bool prompt = restarted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The verdict is already stored in prompt, so the release cannot change it. It has to come
  // before wait(), which might otherwise last as long as the hang.
  panel_.release();
  restarted.wait();
  EXPECT_TRUE(prompt) << "start_user_refresh waited for the old pass";
  // The old pass has ended once only the new task is left.
  ASSERT_TRUE(test_support::eventually([] { return user_refresh_task().live_loops() == 1; }));
  // Checked only after the old loop is gone, since before that the late answer could still have
  // been announced.
  EXPECT_EQ(events_named("user_info_updated").size(), before)
      << "the signed-out user's record was announced";
}

TEST_F(PanelCommandTest, OnlyWebSubscriptionAddressesAreFetchedAndFailuresKeepTheFile) {
  namespace fs = std::filesystem;
  // The file gets known content below, so any failed download that writes to it would be noticed.
  const fs::path path = state::subscription_file_path();
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << "previous"; }
  panel_.answer("GET /api/v1/user/info", 200, user_info_body());
  // Two addresses with schemes that are not web schemes, and one text that is no address. The
  // panel hands them out as the subscription address, and each gives the download error.
  for (std::string url : {"file:///etc/passwd", "gopher://127.0.0.1/x", "not a url"}) {
    panel_.answer("GET /api/v1/user/getSubscribe", 200,
                  nlohmann::json({{"data", {{"subscribe_url", url}}}}).dump());
    auto reply = fetch_and_save_subscription();
    ASSERT_FALSE(reply.has_value()) << url;
    const std::string text = page_text(reply.error());
    EXPECT_NE(text.find("下载订阅失败"), std::string::npos) << text;
    // A subscription address can carry a token in its query, so the error must not quote it.
    EXPECT_EQ(text.find(url), std::string::npos) << "the address is in the error";
  }
  // Now the address is a proper web address with a token and the download itself fails, so both
  // the error with its status and the log can be checked.
  panel_.answer(
      "GET /api/v1/user/getSubscribe", 200,
      nlohmann::json({{"data", {{"subscribe_url", panel_.base() + "/sub?token=s3cr3t"}}}}).dump());
  panel_.answer("GET /sub", 404, "{}");
  LogCapture logs;
  auto reply = fetch_and_save_subscription();
  ASSERT_FALSE(reply.has_value());
  const std::string text = page_text(reply.error());
  EXPECT_NE(text.find("下载订阅失败: HTTP 404"), std::string::npos) << text;
  EXPECT_FALSE(logs.any_contains("s3cr3t"));
  // Holds after all four failed attempts: the previous subscription stays usable.
  EXPECT_EQ(test_support::read_text(path), "previous");
  fs::remove(path);
}

// The subscription file and the data directory's copy that the runtime
// configuration is made from are replaced together or not at all.
TEST_F(PanelCommandTest, ASubscriptionIsSavedToBothFilesOrToNeither) {
  namespace fs = std::filesystem;
  const fs::path path = state::subscription_file_path();
  auto copy_path = core::subscription_config_path();
  ASSERT_TRUE(copy_path.has_value());
  // Were the two paths the same, the checks on replacing both files together would say nothing.
  ASSERT_NE(*copy_path, path);
  const fs::path runtime = copy_path->parent_path() / "runtime.yaml";
  const std::string subscription = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  panel_.answer("GET /api/v1/user/info", 200, user_info_body());
  panel_.answer(
      "GET /api/v1/user/getSubscribe", 200,
      nlohmann::json({{"data", {{"subscribe_url", panel_.base() + "/sub?token=t"}}}}).dump());
  panel_.answer("GET /sub", 200, subscription);

  // The two states need different handling on failure: with a previous file its content has to be
  // back, and without one no new file may remain.
  for (const bool had_file : {true, false}) {
    SCOPED_TRACE(had_file);
    fs::remove(path);
    // remove_all is needed because the first round leaves a directory with content here, which a
    // plain remove cannot delete.
    fs::remove_all(*copy_path);
    fs::remove(runtime);
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the download starts.
    if (had_file) std::ofstream(path) << "previous";
    // The copy cannot be written: a directory stands in its place.
    fs::create_directories(*copy_path / "in-the-way");

    auto reply = fetch_and_save_subscription();

    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(page_text(reply.error()).find("保存订阅失败"), std::string::npos)
        << page_text(reply.error());
    if (had_file) {
      EXPECT_EQ(test_support::read_text(path), "previous");
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(runtime)) << "generated from a copy that was not written";
  }

  // With the directory gone the same download succeeds, which shows that the blocked copy was the
  // only cause of the failures above.
  fs::remove_all(*copy_path);
  auto reply = fetch_and_save_subscription();
  ASSERT_TRUE(reply.has_value()) << page_text(reply.error());
  // Both files hold the panel's text byte for byte, not a version written out again.
  EXPECT_EQ(test_support::read_text(path), subscription);
  EXPECT_EQ(test_support::read_text(*copy_path), subscription);
  // The paths are shared by the whole binary, so the files are removed for the tests that follow.
  fs::remove(path);
  fs::remove(*copy_path);
  fs::remove(runtime);
}

TEST_F(PanelCommandTest, RegistrationSendsTheInviteCodeOnlyWhenGiven) {
  // The panel refuses, and the replies are ignored: only the two bodies that were sent matter
  // here.
  panel_.answer("POST /api/v1/passport/auth/register", 400, R"({"message":"no"})");
  (void)register_account("a@b.test", "pw", "123", std::nullopt);
  (void)register_account("a@b.test", "pw", "123", std::string());
  auto sent = panel_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // An absent code leaves the field out, while an empty one is sent as an empty text, so the two
  // cases stay distinct for the panel.
  EXPECT_EQ(sent[0].body, R"({"email":"a@b.test","email_code":"123","password":"pw"})");
  EXPECT_EQ(sent[1].body,
            R"({"email":"a@b.test","email_code":"123","invite_code":"","password":"pw"})");
  EXPECT_EQ(sent[0].headers.count("Accept-Language"), 0u);
}

TEST_F(PanelCommandTest, ConfirmationsNeedDataExactlyTrue) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // Only the boolean true with a success status confirms. The text "true", the number 1 and a 422
  // whose data is true are refused.
  const Case cases[] = {
      {200, R"({"data":true})", true},  {200, R"({"data":"true"})", false},
      {200, R"({"data":1})", false},    {200, R"({"data":false})", false},
      {422, R"({"data":true})", false}, {200, R"({"message":"m"})", false},
  };
  for (const Case& c : cases) {
    // Both routes get the same answer, so one table covers the e-mail code and the password reset.
    panel_.answer("POST /api/v1/passport/comm/sendEmailVerify", c.status, c.body);
    panel_.answer("POST /api/v1/passport/auth/forget", c.status, c.body);
    auto sent = send_email_verify("a@b.test");
    auto reset = reset_password("a@b.test", "pw", "123");
    EXPECT_EQ(sent.has_value(), c.ok) << c.body;
    EXPECT_EQ(reset.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(error_record(sent.error())["code"], "E3003");
      // The only body with a message must show its "m"; the others must fall back to the default
      // text.
      const std::string want = c.body.find("message") != std::string::npos ? "m" : "发送验证码失败";
      EXPECT_NE(error_record(sent.error())["message"].get<std::string>().find(want),
                std::string::npos)
          << page_text(sent.error());
    }
  }
}

}  // namespace
}  // namespace pexora::commands
