// The user refresh loop and its flag: one loop whatever the order of start
// and stop, a stop from inside a pass, and the status command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "auth/user_refresh.h"
#include "commands/auth/user_refresh_commands.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace pexora::commands {
namespace {

using auth::stop_user_refresh;
using auth::UserRefreshTask;

using namespace std::chrono_literals;
using test_support::LogCapture;

TEST(UserRefreshTask, SecondStartIsRefusedAndOneLoopRuns) {
  std::atomic<int> passes{0};
  UserRefreshTask task(5ms, [&] { ++passes; });
  LogCapture logs;
  EXPECT_TRUE(task.start());
  EXPECT_FALSE(task.start());
  EXPECT_TRUE(logs.contains("[UserRefresh] Already running, skip start"));
  EXPECT_TRUE(task.running());
  EXPECT_TRUE(test_support::eventually([&] { return passes >= 3; }));
  EXPECT_EQ(task.live_loops(), 1);
}

// A pass that takes a moment and counts how many passes run at once: two
// loops of one task show as two passes under way together.
class PassProbe {
 public:
  UserRefreshTask::Pass pass() {
    return [this] {
      const int now = ++in_pass_;
      for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(500us);
      --in_pass_;
      ++passes_;
    };
  }
  int passes() const { return passes_; }
  int most_at_once() const { return most_; }
  // From now on: passes that overlap each other are counted afresh.
  void forget_overlaps() { most_ = in_pass_.load(); }

 private:
  std::atomic<int> in_pass_{0};
  std::atomic<int> most_{0};
  std::atomic<int> passes_{0};
};

// Once only the task's current loop is alive, passes follow one another:
// one at a time, and they go on.
void expect_one_loop_running_passes(UserRefreshTask& task, PassProbe& probe) {
  ASSERT_TRUE(test_support::eventually([&] { return task.live_loops() == 1; }))
      << task.live_loops();
  probe.forget_overlaps();
  const int before = probe.passes();
  EXPECT_TRUE(test_support::eventually([&] { return probe.passes() >= before + 30; }));
  EXPECT_LE(probe.most_at_once(), 1);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.live_loops(), 1);
}

TEST(UserRefreshTask, StopAndStartWithinOnePeriodLeaveExactlyOneLoop) {
  PassProbe probe;
  // Each stop and start comes within one period of the loop before; a
  // stopped loop that woke for its tick would run passes beside the new one.
  UserRefreshTask task(3ms, probe.pass());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(task.start());
    task.stop();
  }
  ASSERT_TRUE(task.start());
  expect_one_loop_running_passes(task, probe);
  task.stop();
  EXPECT_TRUE(test_support::eventually([&] { return task.live_loops() == 0; }));
}

TEST(UserRefreshTask, ConcurrentStartsAndStopsEndWithAtMostOneLoop) {
  PassProbe probe;
  // Short enough that passes run while the callers churn, so stops land in
  // passes as well as between them.
  UserRefreshTask task(1ms, probe.pass());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&task, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 2 == 0) {
          task.start();
        } else {
          task.stop();
        }
        std::this_thread::yield();
      }
    });
  }
  threads.clear();
  task.start();
  expect_one_loop_running_passes(task, probe);
  task.stop();
  EXPECT_TRUE(test_support::eventually([&] { return task.live_loops() == 0; }));
  const int after_stop = probe.passes();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe.passes(), after_stop) << "a pass ran after the last loop ended";
}

TEST(UserRefreshTask, StopInsideAPassEndsTheLoopAfterIt) {
  std::atomic<int> passes{0};
  UserRefreshTask* self = nullptr;
  UserRefreshTask task(2ms, [&] {
    ++passes;
    self->stop();  // what the expiry handling does from inside a pass
  });
  self = &task;
  LogCapture logs;
  ASSERT_TRUE(task.start());
  ASSERT_TRUE(
      test_support::eventually([&] { return passes.load() > 0 && task.live_loops() == 0; }));
  EXPECT_EQ(passes.load(), 1);
  EXPECT_FALSE(task.running());
  auto lines = logs.messages();
  auto at = [&](std::string_view m) {
    return std::find(lines.begin(), lines.end(), m) - lines.begin();
  };
  EXPECT_LT(at("[UserRefresh] Stop signal sent"),
            at("[UserRefresh] User info refresh task stopped"));
  EXPECT_LT(at("[UserRefresh] User info refresh task stopped"),
            at("[UserRefresh] Task guard dropped, running reset to false"));
  EXPECT_LT(at("[UserRefresh] Task guard dropped, running reset to false"),
            static_cast<std::ptrdiff_t>(lines.size()));
}

TEST(UserRefreshTask, AStartNeverWaitsBehindAStoppedPassWhoseNewsIsDropped) {
  // The first pass hangs at the panel until the test lets it go; it is
  // stopped (a log-out) and the refresh started again meanwhile.
  std::atomic<int> passes{0};
  std::atomic<bool> hanging{false};
  std::atomic<bool> release{false};
  std::atomic<int> announced{0};
  std::atomic<int> dropped{0};
  UserRefreshTask task(
      2ms, UserRefreshTask::PublishingPass([&](const UserRefreshTask::Publish& publish) {
        if (passes++ == 0) {
          hanging = true;
          for (int i = 0; i < 30'000 && !release; ++i) std::this_thread::sleep_for(1ms);
        }
        if (!publish([&] { ++announced; })) ++dropped;
      }));
  ASSERT_TRUE(task.start());
  ASSERT_TRUE(test_support::eventually([&] { return hanging.load(); }));
  task.stop();
  auto restarted = std::async(std::launch::async, [&] { return task.start(); });
  const bool prompt = restarted.wait_for(10s) == std::future_status::ready;
  release = true;
  EXPECT_TRUE(prompt) << "the start waited for the stopped task's pass";
  EXPECT_TRUE(restarted.get());
  ASSERT_TRUE(test_support::eventually([&] { return dropped.load() == 1; }));
  // The new task runs its own passes and announces them.
  EXPECT_TRUE(test_support::eventually([&] { return announced.load() >= 2; }));
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_TRUE(test_support::eventually([&] { return task.live_loops() == 1; }));
  task.stop();
  EXPECT_TRUE(test_support::eventually([&] { return task.live_loops() == 0; }));
}

TEST(UserRefreshTask, StopIsPromptWhileWaiting) {
  UserRefreshTask task(1h, [] {});
  ASSERT_TRUE(task.start());
  task.stop();
  EXPECT_FALSE(task.running());
  EXPECT_TRUE(test_support::eventually([&] { return task.live_loops() == 0; }));
}

TEST(UserRefreshFlag, StatusFollowsTheProcessWideTaskAndStopAlwaysLogs) {
  LogCapture logs;
  EXPECT_FALSE(get_user_refresh_status());
  stop_user_refresh();
  stop_user_refresh();
  EXPECT_FALSE(get_user_refresh_status());
  std::size_t lines = 0;
  for (const auto& r : logs.records()) {
    if (r.message == "[UserRefresh] Stop signal sent") {
      ++lines;
      EXPECT_EQ(r.target, "px_api::cache");
    }
  }
  EXPECT_EQ(lines, 2u);
  start_user_refresh();
  EXPECT_TRUE(get_user_refresh_status());
  stop_user_refresh();
  EXPECT_FALSE(get_user_refresh_status());
}

}  // namespace
}  // namespace pexora::commands
