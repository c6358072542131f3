// The atomic file writes' clean-up: what a kill mid-write leaves behind.
#include "px/utils/atomic_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_files.h"

namespace px {
namespace {

namespace fs = std::filesystem;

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
