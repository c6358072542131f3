#include "px/utils/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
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
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(pool.post([&] { release.wait(); }));
  ASSERT_TRUE(pool.post([&] { second_ran = true; }));
  // The first task is still held: only a second thread can have run this.
  EXPECT_TRUE(eventually([&] { return second_ran.load(); }));
  EXPECT_GE(pool.thread_count(), 2U);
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

TEST(BackgroundLoop, ABodyStopsItsOwnLoopWhileAnotherThreadStopsIt) {
  BackgroundLoop loop;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(loop.start([&](std::stop_token stop, BackgroundLoop& self) {
    while (self.wait_for(stop, std::chrono::hours(1))) {
    }
    // The stop below holds the loop's lock while it waits for this thread;
    // the body's own stop must neither wait for itself nor for that lock.
    EXPECT_TRUE(self.on_loop_thread());
    self.stop();
    EXPECT_FALSE(self.start([](std::stop_token, BackgroundLoop&) {}));
    returned = true;
  }));
  EXPECT_FALSE(loop.on_loop_thread());
  loop.stop();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(loop.running());
}

TEST(BackgroundLoop, ABodyThatStopsItselfEndsAtItsNextWaitAndStartsAgain) {
  BackgroundLoop loop;
  std::atomic<int> rounds{0};
  std::atomic<int> ended{0};
  auto body = [&](std::stop_token stop, BackgroundLoop& self) {
    if (++rounds == 1) self.stop();
    while (self.wait_for(stop, std::chrono::hours(1))) {
    }
    ++ended;
  };
  ASSERT_TRUE(loop.start(body));
  EXPECT_TRUE(eventually([&] { return !loop.running(); }));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(loop.stop_requested());
  // The thread it left behind is collected by the next start.
  ASSERT_TRUE(loop.start(body));
  EXPECT_FALSE(loop.stop_requested()) << "a new body gets a fresh stop signal";
  loop.stop();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(rounds.load(), 2);
}

TEST(BackgroundLoop, StartWaitsForABodyThatWasAskedToStop) {
  BackgroundLoop loop;
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::latch asked(1);
  std::latch release(1);
  ASSERT_TRUE(loop.start([&](std::stop_token stop, BackgroundLoop& self) {
    while (self.wait_for(stop, std::chrono::hours(1))) {
    }
    asked.count_down();
    release.wait();  // still winding down after the stop
    note("first ended");
  }));
  EXPECT_FALSE(loop.start([](std::stop_token, BackgroundLoop&) {})) << "one runs and may go on";
  loop.request_stop();
  asked.wait();
  EXPECT_TRUE(loop.running());
  EXPECT_TRUE(loop.stop_requested());
  std::jthread starter([&] {
    EXPECT_TRUE(loop.start([&](std::stop_token, BackgroundLoop&) { note("second began"); }));
  });
  release.count_down();
  starter.join();
  loop.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"first ended", "second began"}));
}

TEST(BackgroundLoop, ABodyMayDestroyItsOwnLoop) {
  auto* loop = new BackgroundLoop;
  std::atomic<bool> after_delete{false};
  // Goes with the body, which the loop's thread drops only as it ends.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> thread_alive = token;
  ASSERT_TRUE(loop->start([&, token](std::stop_token, BackgroundLoop& self) {
    delete &self;  // the thread goes on alone, touching nothing of the object
    after_delete = true;
  }));
  token.reset();
  // The thread has run to its end after the delete (under the sanitizers a
  // touch of the freed object on the way fails the test).
  EXPECT_TRUE(eventually([&] { return thread_alive.expired(); }));
  EXPECT_TRUE(after_delete.load());
}

TEST(BackgroundLoop, OneBodyUnderStartsStopsAndSelfStopsFromEverySide) {
  BackgroundLoop loop;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> bodies{0};
  auto body = [&](std::stop_token stop, BackgroundLoop& self) {
    const int now = ++running;
    int seen = max_running.load();
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    if (++bodies % 3 == 0) self.stop();
    while (self.wait_for(stop, 1ms)) {
    }
    --running;
  };
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        switch ((i + t) % 4) {
          case 0:
            loop.stop();
            break;
          case 1:
            loop.request_stop();
            break;
          default:
            loop.start(body);
        }
      }
    });
  }
  callers.clear();
  loop.stop();
  EXPECT_GT(bodies.load(), 0);
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_EQ(running.load(), 0);
  EXPECT_FALSE(loop.running());
}

}  // namespace
}  // namespace px
