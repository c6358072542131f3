// The response cache: keys, times to live on an injected clock, stale reads,
// the one-refresh-per-key guard under concurrent stale reads, and the epoch
// that keeps a fetch begun before a clear from writing back.
#include "px/api/cache.h"

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px/api/v2board/notice.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/user.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace px::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Plans = std::vector<Plan>;

class ManualClock {
 public:
  ApiCache::Clock fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load()));
    };
  }
  void advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{3'600'000'000'000};
};

Plans one_plan(std::int64_t id) {
  Plan plan;
  plan.id = id;
  plan.name = "P" + std::to_string(id);
  return {plan};
}

// A fetch of plan id through the cache, then what the cache holds for plans.
std::optional<Plans> fetch_plan_and_read_back(ApiCache& cache, std::int64_t id) {
  if (!cache.fetch_and_store<Plans>(
          CacheKey::plans(), [id] { return std::expected<Plans, px::AppError>(one_plan(id)); })) {
    return std::nullopt;
  }
  return cache.get<Plans>(CacheKey::plans());
}

TEST(CacheKey, TextFormsTtlsAndDebugForms) {
  const struct {
    CacheKey key;
    std::string_view text;
    std::chrono::seconds ttl;
    std::string debug;
  } cases[] = {
      {CacheKey::plans(), "plans", 60s, "Plans"},
      {CacheKey::payment_methods(), "payment_methods", 300s, "PaymentMethods"},
      {CacheKey::notices(), "notices", 300s, "Notices"},
      {CacheKey::traffic_log(), "traffic_log", 300s, "TrafficLog"},
      {CacheKey::user_info(), "user_info", 60s, "UserInfo"},
      {CacheKey::invite_info(), "invite_info", 300s, "InviteInfo"},
      {CacheKey::orders(), "orders", 60s, "Orders"},
      {CacheKey::custom("a\"b"), "custom", 60s, "Custom(\"a\\\"b\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.text(), c.text);
    EXPECT_EQ(c.key.ttl(), c.ttl);
    EXPECT_EQ(c.key.debug(), c.debug);
  }
}

TEST(ApiCache, FreshUpToTheTtlThenStaleButStillServedByStaleReads) {
  ManualClock clock;
  ApiCache cache(clock.fn());
  cache.set(CacheKey::plans(), one_plan(1));
  clock.advance(60s);
  EXPECT_TRUE(cache.get<Plans>(CacheKey::plans()).has_value());  // exactly the ttl: fresh
  auto at_ttl = cache.get_stale<Plans>(CacheKey::plans());
  ASSERT_TRUE(at_ttl.has_value());
  EXPECT_FALSE(at_ttl->second);

  clock.advance(1ns);
  EXPECT_FALSE(cache.get<Plans>(CacheKey::plans()).has_value());
  clock.advance(10h);
  auto stale = cache.get_stale<Plans>(CacheKey::plans());
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->second);
  EXPECT_EQ(stale->first, one_plan(1));
  EXPECT_EQ(cache.size(), 1u);  // age never removes an entry

  cache.set(CacheKey::plans(), one_plan(2));  // replacing restarts the age
  auto fresh = cache.get<Plans>(CacheKey::plans());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, one_plan(2));
}

TEST(ApiCache, TtlIsPerKey) {
  ManualClock clock;
  ApiCache cache(clock.fn());
  cache.set(CacheKey::plans(), one_plan(1));
  cache.set(CacheKey::notices(), std::vector<Notice>{});
  clock.advance(61s);
  EXPECT_FALSE(cache.get<Plans>(CacheKey::plans()).has_value());
  EXPECT_TRUE(cache.get<std::vector<Notice>>(CacheKey::notices()).has_value());
  clock.advance(240s);
  EXPECT_FALSE(cache.get<std::vector<Notice>>(CacheKey::notices()).has_value());
}

TEST(ApiCache, CustomKeysAreDistinctByText) {
  ApiCache cache;
  cache.set(CacheKey::custom("a"), one_plan(1));
  cache.set(CacheKey::custom("b"), one_plan(2));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*cache.get<Plans>(CacheKey::custom("b")), one_plan(2));
}

TEST(ApiCache, UnreadableTextActsAsAbsentAndStays) {
  auto lines = pexora::test_support::capture_log_lines("px_api::cache");
  ApiCache cache;
  cache.set_text(CacheKey::user_info(), R"({"uuid":"x"})");  // no "email"
  EXPECT_FALSE(cache.get<User>(CacheKey::user_info()).has_value());
  EXPECT_FALSE(cache.get_stale<User>(CacheKey::user_info()).has_value());
  EXPECT_EQ(cache.size(), 1u);
  auto all = lines->lines();
  ASSERT_FALSE(all.empty());
  EXPECT_THAT(all, ::testing::Contains(::testing::StartsWith(
                       "WARN [Cache] Deserialize error for UserInfo: missing field `email`")));
  // Only what reads back is reported as a hit or a stale read.
  for (const auto& line : all) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("HIT")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("GET_STALE")));
  }
}

TEST(ApiCache, InvalidateAndClearLogLines) {
  auto lines = pexora::test_support::capture_log_lines("px_api::cache");
  ApiCache cache;
  cache.invalidate(CacheKey::orders());  // nothing there: no line
  cache.clear();
  cache.set(CacheKey::orders(), std::vector<Plan>{});
  cache.invalidate(CacheKey::orders());
  EXPECT_THAT(lines->lines(), ElementsAre("INFO [Cache] CLEAR all (0 entries)",
                                          "DEBUG [Cache] SET Orders (ttl: 60s)",
                                          "DEBUG [Cache] INVALIDATE Orders"));
}

TEST(ApiCache, RefreshGuardIsPerKey) {
  ApiCache cache;
  EXPECT_TRUE(cache.try_begin_refresh(CacheKey::orders()));
  EXPECT_FALSE(cache.try_begin_refresh(CacheKey::orders()));
  EXPECT_TRUE(cache.try_begin_refresh(CacheKey::plans()));
  cache.clear();  // does not end a running refresh
  EXPECT_FALSE(cache.try_begin_refresh(CacheKey::orders()));
  cache.end_refresh(CacheKey::orders());
  EXPECT_TRUE(cache.try_begin_refresh(CacheKey::orders()));
}

// Ten readers find the key stale at the same moment; each starts a refresh as
// the commands do. One request reaches the panel and one announcement follows.
TEST(ApiCache, TenConcurrentStaleReadsMakeOneFetchAndOneAnnouncement) {
  ManualClock clock;
  ApiCache cache(clock.fn());
  cache.set(CacheKey::plans(), one_plan(1));
  clock.advance(61s);

  std::atomic<int> fetches{0};
  std::atomic<int> announced{0};
  std::barrier start(10);
  CacheFetch<Plans> fetch = [&]() -> std::expected<Plans, px::AppError> {
    ++fetches;
    std::this_thread::sleep_for(20ms);
    return one_plan(2);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 10; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      auto read = cache.get_stale<Plans>(CacheKey::plans());
      ASSERT_TRUE(read.has_value());
      if (read->second) {
        cache.refresh_stale_entry<Plans>(CacheKey::plans(), fetch,
                                         [&](const CacheKey&, const Plans&) { ++announced; });
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(announced.load(), 1);
  EXPECT_EQ(*cache.get<Plans>(CacheKey::plans()), one_plan(2));
  // The guard is free again for the next stale period.
  EXPECT_TRUE(cache.try_begin_refresh(CacheKey::plans()));
}

TEST(ApiCache, FailedRefreshKeepsTheStaleEntryAndFreesTheGuard) {
  ManualClock clock;
  ApiCache cache(clock.fn());
  cache.set(CacheKey::plans(), one_plan(1));
  clock.advance(61s);
  int announced = 0;
  auto outcome = cache.refresh_stale_entry<Plans>(
      CacheKey::plans(),
      [] {
        return std::expected<Plans, px::AppError>(std::unexpected(px::AppError::e3003("down")));
      },
      [&](const CacheKey&, const Plans&) { ++announced; });
  EXPECT_EQ(outcome, RefreshOutcome::FetchFailed);
  EXPECT_EQ(announced, 0);
  auto stale = cache.get_stale<Plans>(CacheKey::plans());
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->second);
  EXPECT_TRUE(cache.try_begin_refresh(CacheKey::plans()));
}

// Log-out (or an expired session) while a refresh or a preload is fetching:
// what the fetch brings back belongs to the previous account.
TEST(ApiCache, FetchThatOutlivesAClearDoesNotWriteBack) {
  ManualClock clock;
  ApiCache cache(clock.fn());
  cache.set(CacheKey::plans(), one_plan(1));
  clock.advance(61s);
  int announced = 0;
  auto outcome = cache.refresh_stale_entry<Plans>(
      CacheKey::plans(),
      [&]() -> std::expected<Plans, px::AppError> {
        cache.clear();
        return one_plan(9);
      },
      [&](const CacheKey&, const Plans&) { ++announced; });
  EXPECT_EQ(outcome, RefreshOutcome::Discarded);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(cache.size(), 0u);

  auto preload =
      cache.fetch_and_store<Plans>(CacheKey::plans(), [&]() -> std::expected<Plans, px::AppError> {
        cache.clear();
        return one_plan(9);
      });
  ASSERT_TRUE(preload.has_value());  // the caller still gets its answer
  EXPECT_EQ(cache.size(), 0u);

  // Without a clear the fetched records are stored.
  EXPECT_EQ(fetch_plan_and_read_back(cache, 3), one_plan(3));
}

// A new invite code while a refresh of the list is fetching: the list it
// brings back was read before the code existed, and must not replace the
// one a read after the change fetched.
TEST(ApiCache, FetchThatOutlivesItsKeysInvalidationDoesNotWriteBack) {
  ManualClock clock;
  ApiCache cache(clock.fn());
  cache.set(CacheKey::plans(), one_plan(1));
  clock.advance(61s);
  int announced = 0;
  auto outcome = cache.refresh_stale_entry<Plans>(
      CacheKey::plans(),
      [&]() -> std::expected<Plans, px::AppError> {
        cache.invalidate(CacheKey::plans());
        // The read after the change, while the old fetch is still out.
        cache.set(CacheKey::plans(), one_plan(2));
        return one_plan(1);
      },
      [&](const CacheKey&, const Plans&) { ++announced; });
  EXPECT_EQ(outcome, RefreshOutcome::Discarded);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(*cache.get<Plans>(CacheKey::plans()), one_plan(2));

  // Another key's invalidation meanwhile leaves a fetch free to store.
  auto other = cache.fetch_and_store<Plans>(CacheKey::custom("other"),
                                            [&]() -> std::expected<Plans, px::AppError> {
                                              cache.invalidate(CacheKey::plans());
                                              return one_plan(5);
                                            });
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*cache.get<Plans>(CacheKey::custom("other")), one_plan(5));
  // A fetch that begins after the invalidation stores.
  EXPECT_EQ(fetch_plan_and_read_back(cache, 3), one_plan(3));
}

TEST(ApiCache, BackgroundRefreshOfTheProcessCacheAnnounces) {
  ApiCache& cache = ApiCache::instance();
  cache.clear();
  std::atomic<bool> done{false};
  std::string seen;
  cache_refresh_in_background<Plans>(
      CacheKey::custom("bg"), [] { return std::expected<Plans, px::AppError>(one_plan(4)); },
      [&](const CacheKey& key, const Plans& plans) {
        seen = cache_updated_payload(key, plans).dump();
        done = true;
      });
  ASSERT_TRUE(pexora::test_support::eventually([&] { return done.load(); }));
  // Generic value: keys sorted at every level.
  EXPECT_THAT(seen, ::testing::StartsWith(R"({"data":[{"capacity_limit":null,"content":null,)"));
  EXPECT_THAT(seen, ::testing::EndsWith(R"("key":"custom"})"));
  cache.clear();
}

}  // namespace
}  // namespace px::api
