#include "px/utils/memory_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#endif

namespace px {
namespace {

using namespace std::chrono_literals;

// Counts the trimmer's checks and trims; waits for a number of checks.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  int checks = 0;
  int trims = 0;
  int releases = 0;
  std::size_t free_bytes = 0;
  // What each cache release asks for: a later pass in `again` from now.
  std::vector<std::optional<std::chrono::milliseconds>> again;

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
    o.release_caches = [this](std::chrono::steady_clock::time_point now)
        -> std::optional<std::chrono::steady_clock::time_point> {
      std::lock_guard lock(mutex);
      const auto i = static_cast<std::size_t>(releases++);
      if (i < again.size() && again[i]) return now + *again[i];
      return std::nullopt;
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

// A cache the release kept asks for a pass of its own, with no work noted;
// work noted while that later pass is pending brings it forward.
TEST(MemoryTrimmer, ACacheLeftGetsALaterPassThatWorkBringsForward) {
  Probe probe;
  probe.free_bytes = 1000;
  probe.again = {1ms, std::nullopt};
  {
    MemoryTrimmer trimmer(probe.options(1ms));
    trimmer.note_work();
    ASSERT_TRUE(probe.wait_checks(2));
  }
  EXPECT_EQ(probe.releases, 2);
  EXPECT_EQ(probe.trims, 2);

  Probe pending;
  pending.again = {std::chrono::hours(1)};
  {
    MemoryTrimmer trimmer(pending.options(1ms));
    trimmer.note_work();
    ASSERT_TRUE(pending.wait_checks(1));
    trimmer.note_work();  // else the next pass came in an hour
    ASSERT_TRUE(pending.wait_checks(2));
  }
  EXPECT_EQ(pending.releases, 2);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++count;
  }
  std::free(text);
  return count;
}

// Threads that allocate at once all use the main heap, which a trim empties
// to the last page. In a process of its own: a process that already made
// arenas keeps them.
TEST(MemoryTrimmerDeathTest, AfterOneHeapArenaThreadsShareTheMainHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        use_one_heap_arena();
        std::vector<std::thread> threads;
        std::mutex mutex;
        std::condition_variable all_in;
        int in = 0;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([&] {
            std::vector<std::unique_ptr<char[]>> blocks;
            for (int i = 0; i < 64; ++i) blocks.push_back(std::make_unique<char[]>(1000));
            std::unique_lock lock(mutex);
            ++in;
            all_in.notify_all();
            all_in.wait(lock, [&] { return in == 8; });  // all hold their blocks at once
          });
        }
        for (auto& t : threads) t.join();
        std::exit(arena_count() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace px
