// The platform's facilities that the portable code leans on: memory files,
// threads with a chosen stack and the termination signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "platform/memory_file.h"
#include "platform/termination_signals.h"
#include "platform/threads.h"
#include "support/temp_files.h"

namespace pexora::platform {
namespace {

using pexora::test_support::read_text;

// --- memory files ------------------------------------------------------------

TEST(MemoryFile, HoldsTheBytesUnchangeableAndMappableBeyondItsLife) {
  const std::string bytes = std::string("MMDB\0\xff\x01 tail", 12) + std::string(100, 'x');
  auto file = make_memory_file("test", bytes);
  ASSERT_TRUE(file) << file.error();
  const std::filesystem::path path = (*file)->path();
  EXPECT_EQ(read_text(path), bytes);

  // Neither a write nor a truncation gets through.
  {
    std::ofstream append(path, std::ios::binary | std::ios::app);
    append << "more";
    append.flush();
  }
  { std::ofstream truncate(path, std::ios::binary | std::ios::trunc); }
  EXPECT_EQ(read_text(path), bytes);

  // A reader that maps the file keeps its bytes after the file is gone, as
  // the GeoIP reader does.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  file->reset();
  EXPECT_EQ(std::string(static_cast<const char*>(map), bytes.size()), bytes);
  ::munmap(map, bytes.size());
}

// --- threads -----------------------------------------------------------------

TEST(ThreadWithStack, RunsTheWorkOnAThreadOfThatStackAndWaitsForIt) {
  for (std::size_t stack : {std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{32} << 20}) {
    SCOPED_TRACE(stack);
    std::size_t seen = 0;
    std::thread::id ran_on;
    auto ran = run_on_thread_with_stack(stack, [&] {
      ran_on = std::this_thread::get_id();
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &seen);
      pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(seen, stack);
  }
}

// --- termination signals -------------------------------------------------------

// Each case runs in a child process of its own: the signals' handling is
// process-wide and, once a watch has ended, a signal ends the process.
class TerminationSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TerminationSignals, TheFirstReachesTheWatchByNameAndOneAfterTheWatchEndsAtOnce) {
  struct Case {
    int first;
    const char* name;
    int after;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT", SIGTERM}, Case{SIGTERM, "SIGTERM", SIGINT}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          block_termination_signals();
          std::promise<std::string> got;
          auto watch = watch_termination_signals(
              [&got](std::string_view name) { got.set_value(std::string(name)); });
          ::kill(::getpid(), c.first);
          const std::string name = got.get_future().get();
          watch.reset();
          if (name == c.name) ::kill(::getpid(), c.after);
          std::exit(1);
        },
        ::testing::ExitedWithCode(128 + c.after), "");
  }
}

TEST_F(TerminationSignals, ASecondWhileTheFirstIsHandledEndsAtOnce) {
  EXPECT_EXIT(
      {
        block_termination_signals();
        std::promise<void> handled;
        auto watch = watch_termination_signals([&handled](std::string_view) {
          ::kill(::getpid(), SIGTERM);
          handled.set_value();
        });
        ::kill(::getpid(), SIGINT);
        handled.get_future().get();
        std::exit(1);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
}  // namespace pexora::platform
