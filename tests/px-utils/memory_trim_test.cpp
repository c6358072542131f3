#include "px/utils/memory_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace px {
namespace {

using namespace std::chrono_literals;

// Counts the trimmer's checks and trims; waits for a number of checks.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  int checks = 0;
  int trims = 0;
  std::size_t free_bytes = 0;

  MemoryTrimmer::Options options(std::chrono::milliseconds delay) {
    MemoryTrimmer::Options o;
    o.delay = delay;
    o.min_free_bytes = 100;
    o.free_bytes = [this] {
      std::lock_guard lock(mutex);
      ++checks;
      changed.notify_all();
      return free_bytes;
    };
    o.trim = [this] {
      std::lock_guard lock(mutex);
      ++trims;
    };
    return o;
  }
  // The limit only ends a hang.
  bool wait_checks(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return checks >= n; });
  }
};

TEST(MemoryTrimmer, TrimsOnceAfterWorkWhenEnoughIsFree) {
  Probe probe;
  probe.free_bytes = 1000;
  {
    MemoryTrimmer trimmer(probe.options(1ms));
    trimmer.note_work();
    ASSERT_TRUE(probe.wait_checks(1));
    trimmer.note_work();
    ASSERT_TRUE(probe.wait_checks(2));
  }
  EXPECT_EQ(probe.checks, 2);
  EXPECT_EQ(probe.trims, 2);

  // Little free: looked at, not trimmed.
  Probe small;
  small.free_bytes = 99;
  {
    MemoryTrimmer trimmer(small.options(1ms));
    trimmer.note_work();
    ASSERT_TRUE(small.wait_checks(1));
  }
  EXPECT_EQ(small.trims, 0);
}

// Work noted while a trim is pending joins it; a trimmer that is destroyed
// while one is pending ends at once without trimming.
TEST(MemoryTrimmer, WorkWhileATrimIsPendingJoinsItAndStopEndsTheWait) {
  Probe probe;
  probe.free_bytes = 1000;
  const auto started = std::chrono::steady_clock::now();
  {
    MemoryTrimmer trimmer(probe.options(1h));
    for (int i = 0; i < 100; ++i) trimmer.note_work();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1h);
  EXPECT_EQ(probe.checks, 0);
  EXPECT_EQ(probe.trims, 0);
}

}  // namespace
}  // namespace px
