#include "px/utils/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using pexora::test_support::eventually;

TEST(ThreadPool, ABlockedTaskDoesNotHoldBackTheNext) {
  ThreadPool pool("test", 4);
  std::latch release(1);
  std::latch second_ran(1);
  pool.post([&] { release.wait(); });
  pool.post([&] { second_ran.count_down(); });
  second_ran.wait();  // would hang if the second task queued behind the first
  release.count_down();
}

TEST(ThreadPool, GrowsToItsLimitThenQueues) {
  ThreadPool pool("test", 2);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      release.wait();
      ++done;
    });
  }
  EXPECT_EQ(pool.thread_count(), 2U);
  release.count_down();
  // The queued three ran on the same two threads.
  EXPECT_TRUE(eventually([&] { return done.load() == 5; }));
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0U);
  EXPECT_FALSE(pool.post([] {}));
}

TEST(Runtime, RunBlockingReturnsTheResultOrRethrows) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.run_blocking([] { return 6 * 7; }), 42);
  EXPECT_THROW(rt.run_blocking([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  std::latch done(1);
  int result = 0;
  rt.spawn([&] {
    result = rt.run_blocking([] { return 5; });
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(result, 5);
}

TEST(BackgroundLoop, OneLoopWhateverTheOrderOfStartAndStop) {
  BackgroundLoop loop;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  auto body = [&](std::stop_token stop, BackgroundLoop& self) {
    int now = ++running;
    int seen = max_running.load();
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    while (self.wait_for(stop, 1ms)) {
    }
    --running;
  };
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 3 == 0) {
          loop.stop();
        } else {
          loop.start(body);
        }
      }
    });
  }
  callers.clear();
  loop.stop();
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_EQ(running.load(), 0);
  EXPECT_FALSE(loop.running());
}

TEST(BackgroundLoop, StopIsPromptDuringALongWaitAndStartWorksAgain) {
  BackgroundLoop loop;
  std::atomic<int> rounds{0};
  auto body = [&](std::stop_token stop, BackgroundLoop& self) {
    while (self.wait_for(stop, std::chrono::hours(1))) ++rounds;
  };
  EXPECT_TRUE(loop.start(body));
  EXPECT_FALSE(loop.start(body));
  loop.notify();  // wakes the wait without stopping
  EXPECT_TRUE(eventually([&] { return rounds.load() > 0; }));
  EXPECT_EQ(rounds.load(), 1);
  // The wait is an hour long: a stop that ends at all was not held by it.
  auto t0 = std::chrono::steady_clock::now();
  loop.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(loop.start(body));
  loop.stop();
}

TEST(BackgroundLoop, ABodyThatEndsByItselfCanBeStartedAgain) {
  BackgroundLoop loop;
  std::atomic<int> runs{0};
  auto once = [&](std::stop_token, BackgroundLoop&) { ++runs; };
  EXPECT_TRUE(loop.start(once));
  EXPECT_TRUE(eventually([&] { return !loop.running(); }));
  EXPECT_TRUE(loop.start(once));
  loop.stop();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace px
