// The platform's facilities that the portable code leans on: memory files,
// append-only files, the local date, character classes, threads with a
// chosen stack and the termination signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "platform/append_file.h"
#include "platform/character_classes.h"
#include "platform/local_time.h"
#include "platform/memory_file.h"
#include "platform/termination_signals.h"
#include "platform/threads.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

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

// --- append-only files -------------------------------------------------------

// The descriptor of this process that is open on path, or -1.
int descriptor_open_on(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

TEST(AppendFile, CreatesAPrivateFileAndOnlyEverAddsAtItsEnd) {
  const std::filesystem::path dir = test_support::make_temp_dir("append_file_test");
  const std::filesystem::path path = dir / "day.log";
  {
    auto file = open_append_file(path);
    ASSERT_TRUE(file) << file.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_FALSE((*file)->write_all("one\n"));
    // Another writer's bytes in between are never written over.
    { std::ofstream(path, std::ios::binary | std::ios::app) << "other\n"; }
    EXPECT_FALSE((*file)->write_all("two\n"));

    // Not handed to the children the program starts (the proxy core).
    const int fd = descriptor_open_on(path);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(descriptor_open_on(path), -1) << "the handle closes the file";

  // Opened again, the file keeps what it had.
  {
    auto again = open_append_file(path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE((*again)->write_all(std::string(100000, 'x')));
  }
  EXPECT_EQ(read_text(path), "one\nother\ntwo\n" + std::string(100000, 'x'));
  std::filesystem::remove_all(dir);
}

TEST(AppendFile, FailuresAreTheSystemsErrors) {
  const std::filesystem::path dir = test_support::make_temp_dir("append_file_test");
  struct Case {
    std::filesystem::path path;
    int error;
  };
  for (const Case& c : {Case{dir, EISDIR}, Case{dir / "missing" / "day.log", ENOENT}}) {
    SCOPED_TRACE(c.path);
    auto file = open_append_file(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::error_code(c.error, std::system_category()));
  }
  auto full = open_append_file("/dev/full");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ((*full)->write_all("lost"), std::error_code(ENOSPC, std::system_category()));
  std::filesystem::remove_all(dir);
}

// --- the local date ----------------------------------------------------------

TEST(LocalDate, FollowsTheZoneSetAtEachCall) {
  using namespace std::chrono;
  struct Case {
    const char* zone;  // POSIX TZ: the offset is west of UTC
    sys_seconds when;
    year_month_day date;
  } cases[] = {
      {"UTC0", sys_days{2025y / 3 / 7} + 23h + 30min, 2025y / 3 / 7},
      {"XXX-2", sys_days{2025y / 3 / 7} + 23h + 30min, 2025y / 3 / 8},
      {"XXX10", sys_days{2025y / 3 / 7} + 23h + 30min, 2025y / 3 / 7},
      {"XXX5", sys_days{2025y / 3 / 7} + 2h, 2025y / 3 / 6},
      {"XXX-14", sys_days{2024y / 12 / 31} + 12h, 2025y / 1 / 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    test_support::ScopedEnv zone("TZ", c.zone);
    EXPECT_EQ(local_date(c.when), c.date);
  }
}

// --- character classes -------------------------------------------------------

TEST(CharacterClasses, LettersAndDigitsOfEveryScriptAndNothingElse) {
  struct Case {
    char32_t cp;
    bool alnum;
  } cases[] = {
      {U'a', true},       {U'7', true},        {U'\u00E9', true},  // é
      {U'\u0416', true},  // Ж
      {U'\u4E2D', true},  // 中
      {U'\u0663', true},  // Arabic-Indic three
      {U' ', false},      {U'-', false},       {U'\u00A0', false},  // no-break space
      {U'\u2014', false},  // em dash
      {U'\u3001', false},  // ideographic comma
      {U'\U0001F1EF', false},  // regional indicator J, half of a flag
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_letter_or_digit(c.cp), c.alnum) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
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
