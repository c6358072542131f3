// The atomic file writes: the mode and content a write leaves, what a failed
// one leaves, the bounded read, the private folder, and the clean-up of what a
// kill mid-write leaves behind.
#include "px/utils/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_files.h"

namespace px {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The two ways of replacing a file, flushed to disk or not: what they leave
// is the same.
struct Writer {
  const char* name;
  std::expected<void, std::error_code> (*write)(const fs::path&, std::string_view, std::uint32_t);
};
constexpr Writer kWriters[] = {{"write_file_atomic", &write_file_atomic},
                               {"replace_file_contents", &replace_file_contents}};

// A write, new or replacing, leaves exactly the bytes and the mode asked for
// even under a umask that would narrow it, and no temporary beside it.
TEST(AtomicFile, WritesGiveTheExactModeWhateverTheUmask) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    const pexora::test_support::TempDir temp("px-atomic");
    const fs::path target = temp.path() / "state.json";
    struct Case {
      std::uint32_t mode;
      fs::perms expected;
      std::string bytes;
    };
    const Case cases[] = {
        {0600, fs::perms::owner_read | fs::perms::owner_write, "secret"},
        {0644,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::others_read,
         ""},
        {0640, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
         std::string(200000, 'x')},  // more than one write's worth
    };
    const mode_t old_mask = ::umask(0077);
    for (const Case& c : cases) {
      ASSERT_TRUE(writer.write(target, c.bytes, c.mode)) << std::oct << c.mode;
      EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.mode;
      EXPECT_EQ(read_file(target, c.bytes.size()), c.bytes) << std::oct << c.mode;
      EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"state.json"});
    }
    ::umask(old_mask);
  }
}

// A write that cannot complete leaves what was at the target and nothing
// else: the rename over a folder fails after the temporary was written.
TEST(AtomicFile, AFailedWriteLeavesTheTargetAndNoTemporary) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    const pexora::test_support::TempDir temp("px-atomic");
    const fs::path folder = temp.path() / "taken";
    fs::create_directories(folder / "inside");
    auto over_folder = writer.write(folder, "new", 0644);
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error(), std::errc::is_a_directory);
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"inside"});

    auto no_dir = writer.write(temp.path() / "missing" / "file", "new", 0644);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
  }
}

// The read refuses a file over its bound, takes one exactly at it, and
// reports a missing file as such.
TEST(AtomicFile, ReadIsBounded) {
  const pexora::test_support::TempDir temp("px-atomic");
  const fs::path file = temp.path() / "f";
  const std::string bytes(70000, 'b');  // longer than one read
  ASSERT_TRUE(write_file_atomic(file, bytes));
  EXPECT_EQ(read_file(file, bytes.size()), bytes);
  const auto too_large = read_file(file, bytes.size() - 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), std::errc::file_too_large);
  const auto missing = read_file(temp.path() / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(copy_file_atomic(file, temp.path() / "copy", 0600));
  EXPECT_EQ(read_file(temp.path() / "copy", bytes.size()), bytes);
  EXPECT_EQ(mode_of(temp.path() / "copy"), fs::perms::owner_read | fs::perms::owner_write);
}

// A private folder is created with its parents, and one of ours that is
// open to others is closed to them.
TEST(AtomicFile, PrivateFoldersAreOwnerOnly) {
  const pexora::test_support::TempDir temp("px-atomic");
  const fs::path created = temp.path() / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(created));
  EXPECT_EQ(mode_of(created), fs::perms::owner_all);
  const fs::path open = temp.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(ensure_private_dir(open));
  EXPECT_EQ(mode_of(open), fs::perms::owner_all);
}

// What a kill mid-write leaves (a temporary file of our own) is swept at the
// next start once it is old enough; nothing else in the folder is.
TEST(AtomicFile, StaleTemporariesOfOurWritesAreSwept) {
  const pexora::test_support::TempDir temp("px-sweep");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "sub.yaml.tmp-0123456789ab.d");
  const auto old_enough = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Entry {
    std::string name;
    bool old;
    bool swept;
  };
  const Entry entries[] = {
      {"settings.yaml.tmp-0123456789ab", true, true},
      {"runtime.yaml.tmp-ffffffffffff", true, true},
      {"settings.yaml.tmp-0123456789ab-2", true, false},  // not our name
      {"notes.tmp-0123456789AB", true, false},            // upper case: not ours
      {"settings.yaml.tmp-012345", true, false},
      {"settings.yaml", true, false},
      {"app.dat.tmp-abcdefabcdef", false, false},  // a write in flight
  };
  for (const Entry& e : entries) {
    ASSERT_TRUE(write_file_atomic(dir / e.name, "x"));
    if (e.old) fs::last_write_time(dir / e.name, old_enough);
  }
  EXPECT_EQ(sweep_stale_temporaries(dir), 2u);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.swept) << e.name;
  EXPECT_TRUE(fs::is_directory(dir / "sub.yaml.tmp-0123456789ab.d"));
  EXPECT_EQ(sweep_stale_temporaries(dir / "missing"), 0u);
}

}  // namespace
}  // namespace px
