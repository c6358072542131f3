// The cached reads of the account pages: stale entries answer at once and
// are refreshed once per key, announced once; a clear while a fetch is under
// way keeps the old account's records out.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "auth/cached_read.h"
#include "auth/panel_context.h"
#include "commands/account/shop_commands.h"
#include "px-api/panel_test_peer.h"
#include "px/api/v2board/plan.h"
#include "shell/fake_shell.h"
#include "state/app_data.h"
#include "support/app_data_reset.h"
#include "support/page_text.h"
#include "support/wait.h"

namespace pexora::commands {
namespace {

using auth::app_panel_session;

using test_support::page_text;
using namespace std::chrono_literals;
using px::api::CacheKey;
using Plans = std::vector<px::api::Plan>;

// The panel's answer waits for the test's release.
constexpr auto kHeld = std::chrono::minutes(10);

// True once no refresh of key is under way.
bool refresh_over(px::api::ApiCache& cache, const CacheKey& key) {
  // A successful try_begin_refresh claims the key for this probe, so the claim has to be given
  // back at once. Without end_refresh a later stale read could not start its own refresh.
  if (!cache.try_begin_refresh(key)) return false;
  cache.end_refresh(key);
  return true;
}

// Counts over the fake shell's whole event list, which is shared by the tests of the binary.
// Callers therefore take the number before they act and compare against it.
std::size_t cache_updated_events() {
  auto shell = std::dynamic_pointer_cast<shell::FakeShell>(app::app_handle());
  std::size_t n = 0;
  for (const auto& e : shell->events()) n += e.name == "cache_updated";
  return n;
}

class CachedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_app_data_store();
    px::api::cache_clear();
    px::api::set_active_api({panel_.base(), "/api/v1"});
    ASSERT_TRUE(state::set_credentials(state::auth_credentials_new("tok", "Bearer auth-1")));
    // The panel holds this answer back for kHeld, so a test that needs it has to call
    // panel_.release(). What a test reads before that call cannot have come from the panel.
    panel_.answer(
        "GET /api/v1/user/plan/fetch", 200,
        R"({"data":[{"id":7,"group_id":1,"transfer_enable":10,"name":"Fresh","show":1,"sort":1,"renew":1,"content":null,"month_price":100,"created_at":1,"updated_at":2}]})",
        kHeld);
  }
  void TearDown() override { test_support::reset_app_data_store(); }

  // A cache of the test's own whose clock the test moves; it outlives every
  // background refresh of the test binary.
  static px::api::ApiCache& test_cache() {
    // Deliberately not deleted, since a refresh thread may still use it at process exit. The tests
    // share it, so each of them sets its own plans entry before reading.
    static auto* cache = new px::api::ApiCache([] { return now_; });
    return *cache;
  }
  // The session is asked for when the fetch runs, on whichever thread runs it, and not when the
  // fetch is made.
  static px::api::CacheFetch<Plans> fetch() {
    return [] { return px::api::fetch_plan_list(app_panel_session()); };
  }
  // The cache's clock reads this plain variable on whichever thread asks for the time. The tests
  // move it before they start their reads.
  static inline std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  px::api::test::TestPanel panel_;
};

TEST_F(CachedReadTest, TenStaleReadsMakeOneRequestAndOneEvent) {
  px::api::ApiCache& cache = test_cache();
  cache.set(CacheKey::plans(), Plans{});
  now_ += 61s;  // plans live 60 s
  const std::size_t events_before = cache_updated_events();

  std::vector<std::future<std::expected<app::Json, px::AppError>>> reads;
  for (int i = 0; i < 10; ++i) {
    // std::launch::async gives each read a thread of its own. A deferred read would run only
    // inside get(), one after the other, and the race for the single refresh would not be tried.
    reads.push_back(std::async(std::launch::async, [&] {
      return auth::cached_read<Plans>(cache, CacheKey::plans(), fetch(), {}, {});
    }));
  }
  // The ten replies are collected before the panel is released. A read that waited for the fetch
  // would hang here instead of answering the empty list set above.
  for (auto& r : reads) {
    auto reply = r.get();
    ASSERT_TRUE(reply.has_value()) << reply.error().reason();
    EXPECT_EQ(reply->dump(), "[]") << "a stale read answers the stale records";
  }
  panel_.release();
  ASSERT_TRUE(
      test_support::eventually([&] { return cache_updated_events() == events_before + 1; }));
  std::this_thread::sleep_for(200ms);  // any second refresh would have fetched by now
  EXPECT_EQ(panel_.count("/api/v1/user/plan/fetch"), 1u);
  EXPECT_EQ(cache_updated_events(), events_before + 1);
  // The clock has not moved since the refresh, so the entry is fresh again and holds the panel's
  // one plan in place of the empty list.
  auto fresh = cache.get<Plans>(CacheKey::plans());
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].name, "Fresh");
}

TEST_F(CachedReadTest, ARefreshThatEndsAfterAClearStoresNothing) {
  px::api::ApiCache& cache = test_cache();
  cache.set(CacheKey::plans(), Plans{});
  now_ += 61s;
  const std::size_t events_before = cache_updated_events();
  ASSERT_TRUE(auth::cached_read<Plans>(cache, CacheKey::plans(), fetch(), {}, {}).has_value());
  // The request must have reached the panel before the clear. Otherwise the clear could come
  // before the fetch began, and the case under test would not arise.
  ASSERT_TRUE(
      test_support::eventually([&] { return panel_.count("/api/v1/user/plan/fetch") == 1; }));
  cache.clear();  // log-out while the panel is still answering
  panel_.release();
  // The key can be claimed again only after the refresh has ended, so the checks below see its
  // final result and not a moment before a late store.
  ASSERT_TRUE(test_support::eventually([&] { return refresh_over(cache, CacheKey::plans()); }));
  EXPECT_FALSE(cache.get_stale<Plans>(CacheKey::plans()).has_value());
  EXPECT_EQ(cache_updated_events(), events_before);
}

// Uses the process-wide cache that SetUp emptied, so the read is a miss. The error goes to the
// caller, and not even a stale entry is left behind.
TEST_F(CachedReadTest, AMissFetchesAndAFailedFetchStoresNothing) {
  ASSERT_TRUE(state::clear_credentials());
  auto reply = fetch_plans();
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(page_text(reply.error()).find("未登录"), std::string::npos);
  EXPECT_FALSE(px::api::cache_get_stale<Plans>(CacheKey::plans()).has_value());
}

TEST(InvalidateCache, EachTextDropsItsOwnKeyAndAllDropsEvery) {
  px::api::ApiCache& cache = px::api::ApiCache::instance();
  const std::vector<std::pair<std::string, CacheKey>> keys = {
      {"plans", CacheKey::plans()},         {"payment_methods", CacheKey::payment_methods()},
      {"notices", CacheKey::notices()},     {"traffic_log", CacheKey::traffic_log()},
      {"user_info", CacheKey::user_info()}, {"invite_info", CacheKey::invite_info()},
      {"orders", CacheKey::orders()},
  };
  // Has the same text as the first key but is a different key: dropping "plans" must leave it
  // alone.
  const CacheKey custom = CacheKey::custom("plans");
  // Starts from an empty cache, so each round holds the same eight entries whatever the round
  // before dropped.
  auto seed = [&] {
    cache.clear();
    for (const auto& [text, key] : keys) cache.set_text(key, "[]");
    cache.set_text(custom, "[]");
  };
  auto held = [&](const CacheKey& key) { return cache.get_stale_text(key).has_value(); };

  // With the text "orders", for instance, held is false for the orders key and true for the other
  // six, and the custom entry stays as well.
  for (const auto& [text, dropped] : keys) {
    seed();
    ASSERT_TRUE(invalidate_cache(text).has_value()) << text;
    for (const auto& [other_text, other] : keys) {
      EXPECT_EQ(held(other), other != dropped) << "\"" << text << "\" and " << other_text;
    }
    EXPECT_TRUE(held(custom)) << text;
  }

  seed();
  ASSERT_TRUE(invalidate_cache("all").has_value());
  for (const auto& [text, key] : keys) EXPECT_FALSE(held(key)) << text;
  EXPECT_FALSE(held(custom));

  // Texts are matched exactly: another case, a trailing space or line break, and the empty text
  // are refused. The cache is seeded once for the five refusals, so an entry dropped by one of
  // them shows in the checks after the loop.
  seed();
  for (std::string text : {"Plans", "custom", "", "all ", "plans\n"}) {
    auto reply = invalidate_cache(text);
    ASSERT_FALSE(reply.has_value()) << text;
    EXPECT_EQ(reply.error().code(), px::ErrorCode::E3003);
    EXPECT_EQ(reply.error().text(), "未知缓存键: " + text);
  }
  for (const auto& [text, key] : keys) EXPECT_TRUE(held(key)) << text;
  EXPECT_TRUE(held(custom));
  // This is the process-wide cache, so the seeded texts must not stay for other tests to read.
  cache.clear();
}

}  // namespace
}  // namespace pexora::commands
