// The fetchers against a panel on loopback, through a fake session: the
// envelope rules of each, the user merge, and which failures reach the
// session's error handling.
#include <atomic>
#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px-api/panel_test_peer.h"
#include "px/api/v2board/invite_data.h"
#include "px/api/v2board/notice.h"
#include "px/api/v2board/order.h"
#include "px/api/v2board/payment_method.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/traffic_log.h"
#include "px/api/v2board/user.h"
#include "support/error_records.h"
#include "support/wait.h"

namespace px::api {
namespace {

using test::TestPanel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records what the fetchers ask of a session. It keeps a reference to the panel, so the TestPanel
// has to be declared before the session and outlive it; credentials are fixed at construction,
// with nullopt meaning signed out.
class FakeSession : public PanelSession {
 public:
  FakeSession(const TestPanel& panel, std::optional<std::string> auth)
      : panel_(panel), auth_(auth) {}
  std::optional<std::string> auth_data() override { return auth_; }
  std::expected<ApiClient, px::AppError> api_client(std::chrono::milliseconds timeout) override {
    // Kept so a test can compare the fetchers' choice with panel_timeouts().request; it stays zero
    // while no fetcher has asked for a client.
    asked_timeout = timeout;
    return panel_.client(timeout);
  }
  void handle_error(const px::AppError& error) override { handled.push_back(error.code()); }
  // Codes in the order they were reported, one entry per call, so a repeated report shows up as a
  // longer vector.
  std::vector<px::ErrorCode> handled;
  std::chrono::milliseconds asked_timeout{0};

 private:
  const TestPanel& panel_;
  std::optional<std::string> auth_;
};

// The two bodies disagree on purpose: email is "A" in one and "B" in the other, so each
// expectation tells which answer a field was taken from.
TEST(FetchUserInfo, MergesBothAnswersInOrder) {
  TestPanel panel;
  panel.answer("GET /api/v1/user/getSubscribe", 200,
               R"({"data":{"email":"A","transfer_enable":"1073741824","u":10,"d":20.6,
                   "token":"T","subscribe_url":"U","plan":{"id":3000000000,"name":"X","transfer_enable":1}}})");
  panel.answer("GET /api/v1/user/info", 200,
               R"({"data":{"email":"B","transfer_enable":0,"balance":500,"uuid":"V","banned":1}})");
  auto user = fetch_user_info(panel.client(), "AUTH");
  ASSERT_TRUE(user.has_value()) << user.error().display();
  EXPECT_EQ(user->email, "A");
  // The panel sent 20.6 as a fraction, and traffic figures are rounded to whole bytes, hence 21.
  EXPECT_EQ(user->download_traffic, 21);
  EXPECT_EQ(user->balance, 500);
  EXPECT_TRUE(user->banned);
  // The plan's id 3000000000 is above 2147483647, which read_subscribe_plan refuses. An unreadable
  // plan costs only the plan name; the rest of the subscription answer still counts.
  EXPECT_EQ(user->plan_name, std::nullopt);
  auto seen = panel.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/user/getSubscribe");
  EXPECT_EQ(seen[1].path, "/api/v1/user/info");
  EXPECT_EQ(seen[1].headers["Authorization"], "AUTH");
}

TEST(FetchUserInfo, RefusedSubscriptionAnswerSkipsTheAccountRequest) {
  // Three ways to be refused: a message and no data gives the panel's own text, neither of them
  // gives the fallback text, and a 404 is refused although its body has data.
  const struct {
    int status;
    const char* body;
    std::string text;
  } cases[] = {
      {200, R"({"message":"no sub"})", "no sub"},
      {200, R"({})", "获取订阅信息失败"},
      {404, R"({"data":{}})", "获取订阅信息失败"},
  };
  for (const auto& c : cases) {
    // A new panel for each case keeps the request count below from including an earlier case.
    TestPanel panel;
    panel.answer("GET /api/v1/user/getSubscribe", c.status, c.body);
    auto user = fetch_user_info(panel.client(), "A");
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().code(), px::ErrorCode::E4003);
    EXPECT_EQ(pexora::test_support::cause_text(user.error()), c.text);
    EXPECT_EQ(panel.count("/api/v1/user/info"), 0u);
  }
}

TEST(FetchUser, UnreadableAccountIsE5001AndOtherStatusesE4003) {
  TestPanel panel;
  // The status and envelope are fine here, so the failure comes from reading the record: E5001,
  // with the reader's message after the prefix.
  panel.answer("GET /api/v1/user/info", 200, R"({"data":{"transfer_enable":1}})");
  auto missing = fetch_user(panel.client(), "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), px::ErrorCode::E5001);
  EXPECT_EQ(missing.error().text(), "获取用户信息失败: missing field `email`");
  // Answering the same route again replaces the earlier answer, which lets one panel serve all
  // three steps.
  panel.answer("GET /api/v1/user/info", 404, R"({"message":"gone"})");
  EXPECT_EQ(pexora::test_support::cause_text(fetch_user(panel.client(), "A").error()), "gone");
  // 403 has a code of its own, E4004, even with an empty body.
  panel.answer("GET /api/v1/user/info", 403, R"({})");
  EXPECT_EQ(fetch_user(panel.client(), "A").error().code(), px::ErrorCode::E4004);
}

TEST(SessionFetchers, NoCredentialsSendNothing) {
  TestPanel panel;
  FakeSession session(panel, std::nullopt);
  // The braces make a list of AppError objects of their own that lives for the whole loop, so each
  // error outlasts the fetch result it came from.
  for (const px::AppError& error :
       {fetch_plan_list(session).error(), fetch_order_list(session).error(),
        fetch_payment_methods(session).error(), fetch_traffic_log(session).error(),
        fetch_invite_data(session).error(), fetch_notices(session).error()}) {
    const std::string result = px::serialize_app_error(error);
    EXPECT_THAT(result, HasSubstr(R"("code":"E3003")"));
    EXPECT_THAT(result, HasSubstr("未登录"));
  }
  EXPECT_TRUE(panel.requests().empty());
  // Missing credentials are the caller's error alone; they are not reported to the session as a
  // lost login would be.
  EXPECT_TRUE(session.handled.empty());
}

TEST(SessionFetchers, ExpiredTokenReachesTheSessionExceptForNotices) {
  TestPanel panel;
  for (const char* path :
       {"/user/notice/fetch", "/user/invite/fetch", "/user/plan/fetch", "/user/order/fetch",
        "/user/order/getPaymentMethod", "/user/stat/getTrafficLog"}) {
    panel.answer(std::string("GET /api/v1") + path, 401, R"({"message":"expired"})");
  }
  FakeSession session(panel, "AUTH");
  // Notices go first so that the empty handled list below speaks for them alone: a 401 turns into
  // an empty list and is not reported.
  auto notices = fetch_notices(session);
  ASSERT_TRUE(notices.has_value());
  EXPECT_TRUE(notices->empty());
  EXPECT_TRUE(session.handled.empty());

  EXPECT_FALSE(fetch_invite_data(session).has_value());
  EXPECT_FALSE(fetch_plan_list(session).has_value());
  EXPECT_FALSE(fetch_order_list(session).has_value());
  EXPECT_FALSE(fetch_payment_methods(session).has_value());
  EXPECT_FALSE(fetch_traffic_log(session).has_value());
  // One report for each of the five failed fetches. The check has to stand before the extra
  // fetch_plan_list below, which meets a 401 as well.
  EXPECT_EQ(session.handled, std::vector<px::ErrorCode>(5, px::ErrorCode::E4005));
  EXPECT_EQ(session.asked_timeout, panel_timeouts().request);
  // The caller gets the error the session saw, not a wrapped one.
  EXPECT_EQ(fetch_plan_list(session).error().code(), px::ErrorCode::E4005);
}

TEST(SessionFetchers, AnswersWithoutUsableData) {
  TestPanel panel;
  FakeSession session(panel, "AUTH");
  // Each route gets a different defect, since the fetchers disagree on what is an error: a traffic
  // log without data is an empty list, while invites without data are E4003.
  panel.answer("GET /api/v1/user/plan/fetch", 200, R"({"data":{"id":1}})");
  panel.answer("GET /api/v1/user/order/fetch", 200, R"({"data":null})");
  panel.answer("GET /api/v1/user/order/getPaymentMethod", 404, R"({})");
  panel.answer("GET /api/v1/user/stat/getTrafficLog", 200, R"({"message":"x"})");
  panel.answer("GET /api/v1/user/invite/fetch", 200, R"({"message":"no invites"})");
  panel.answer("GET /api/v1/user/notice/fetch", 200, R"({"data":[{"id":1}]})");

  // Takes a fetch that has failed, as it reads error() without looking first.
  auto record = [](const auto& fetched) { return px::serialize_app_error(fetched.error()); };
  EXPECT_THAT(record(fetch_plan_list(session)), HasSubstr("获取套餐列表失败: invalid type: map"));
  EXPECT_THAT(record(fetch_order_list(session)), HasSubstr("获取订单列表失败: invalid type: null"));
  EXPECT_THAT(record(fetch_payment_methods(session)), HasSubstr(R"("code":"E4003")"));
  EXPECT_TRUE(fetch_traffic_log(session)->empty());
  EXPECT_THAT(record(fetch_invite_data(session)), HasSubstr(R"("code":"E4003")"));
  // The notice lacks its title, which makes the whole list unreadable; fetch_notices then answers
  // with an empty list instead of an error.
  EXPECT_TRUE(fetch_notices(session)->empty());

  panel.answer("GET /api/v1/user/plan/fetch", 200, R"({"data":[]})");
  EXPECT_TRUE(fetch_plan_list(session)->empty());
  panel.answer("GET /api/v1/user/invite/fetch", 200, R"({"data":null})");
  // A data key holding null is not the same as no data key: here it reads as empty invite data,
  // above its absence was E4003.
  EXPECT_EQ(*fetch_invite_data(session), InviteData{});
  // Both keys name the field record_at, so the entry is a duplicate-field error, and the fetcher
  // turns that into an empty list.
  panel.answer("GET /api/v1/user/stat/getTrafficLog", 200,
               R"({"data":[{"log_at":1,"record_at":2}]})");
  EXPECT_TRUE(fetch_traffic_log(session)->empty());
}

// Ten pages read the stale plan list at once and each starts a refresh: the
// panel sees one request and one "cache_updated" follows. The panel answers
// only once every page has read, so none can find the list fresh already.
TEST(StaleRefresh, TenConcurrentReadsMakeOnePanelRequest) {
  TestPanel panel;
  // The ten minutes are an upper limit on holding the answer back; panel.release() below ends the
  // wait.
  panel.answer("GET /api/v1/user/plan/fetch", 200, R"({"data":[{"id":2,"name":"New"}]})",
               std::chrono::minutes(10));
  // The cache's clock is this counter, so the test ages entries without sleeping. It is atomic
  // because the page threads read it through the cache.
  std::atomic<std::int64_t> now_ns{0};
  ApiCache cache([&] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns.load()));
  });
  cache.set(CacheKey::plans(), std::vector<Plan>{});
  // After 61 seconds the entry is still there but counts as stale, which each page asserts through
  // read->second.
  now_ns += std::chrono::nanoseconds(std::chrono::seconds(61)).count();

  std::atomic<int> announced{0};
  std::atomic<int> reads{0};
  // The count must equal the number of threads started below; with fewer arrivals, arrive_and_wait
  // would block forever.
  std::barrier start(10);
  std::vector<std::thread> pages;
  for (int i = 0; i < 10; ++i) {
    pages.emplace_back([&] {
      FakeSession session(panel, "AUTH");
      start.arrive_and_wait();
      auto read = cache.get_stale<std::vector<Plan>>(CacheKey::plans());
      // Counted before the assertions: a failed ASSERT returns from the lambda, and the main
      // thread would otherwise wait for a tenth read that never comes.
      ++reads;
      ASSERT_TRUE(read.has_value());
      ASSERT_TRUE(read->second);
      // The fetch callback refers to this thread's session, so it is usable only until the lambda
      // returns.
      cache.refresh_stale_entry<std::vector<Plan>>(
          CacheKey::plans(), [&] { return fetch_plan_list(session); },
          [&](const CacheKey&, const std::vector<Plan>&) { ++announced; });
    });
  }
  // EXPECT and not ASSERT, because leaving the test here would destroy joinable threads and
  // terminate the process.
  EXPECT_TRUE(pexora::test_support::eventually([&] { return reads.load() == 10; }));
  panel.release();
  for (auto& page : pages) page.join();
  EXPECT_EQ(panel.count("/api/v1/user/plan/fetch"), 1u);
  EXPECT_EQ(announced.load(), 1);
  auto fresh = cache.get<std::vector<Plan>>(CacheKey::plans());
  ASSERT_TRUE(fresh.has_value());
  // The entry was seeded with an empty list, so a single plan can only have come from the refresh.
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].name, "New");
}

}  // namespace
}  // namespace px::api
