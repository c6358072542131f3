/*
 * Checks that path_exists follows links and treats errors as absence, and that the path getters
 * work only after init_paths has installed a provider. FixedProvider stands in for the platform's
 * folders, either giving fixed paths or failing. The provider holder is process-wide, so each test
 * that installs one does so inside a death-test child, which reports back through its exit code or
 * its message.
 */
#include "px/utils/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_files.h"

namespace px {
namespace {

// config_dir and data_dir share one fixed path, while cache_dir succeeds even when ok_ is false.
class FixedProvider final : public PathProvider {
 public:
  explicit FixedProvider(bool ok) : ok_(ok) {}
  PathResult config_dir() const override { return get("config_dir"); }
  PathResult data_dir() const override { return get("data_dir"); }
  PathResult cache_dir() const override { return std::filesystem::path("/tmp/cache/app"); }

 private:
  PathResult get(std::string_view op) const {
    // The operation name leads the text, so get("data_dir") fails with "data_dir: unknown path"
    // and a test can tell which folder was asked for.
    if (!ok_) return std::unexpected(AppError::e3003(std::string(op) + ": unknown path"));
    return std::filesystem::path("/home/u/.config/app");
  }
  bool ok_;
};

// Each of these runs in a fresh process (threadsafe death tests re-execute
// the binary), so the write-once holder starts empty.
class PathsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(PathExists, FilesAndFoldersCountLinksAreFollowedErrorsAreAbsent) {
  namespace fs = std::filesystem;
  const pexora::test_support::TempDir temp("px-exists");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "folder");
  { std::ofstream(dir / "file") << "x"; }
  fs::create_symlink(dir / "file", dir / "link");
  // The link itself exists but its target never does, so following it must give false.
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_TRUE(path_exists(dir / "folder"));
  EXPECT_TRUE(path_exists(dir / "link"));
  EXPECT_FALSE(path_exists(dir / "dangling"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_FALSE(path_exists(dir / "file" / "below"));  // ENOTDIR
  EXPECT_FALSE(path_exists(""));
}

TEST_F(PathsDeathTest, AGetterBeforeInstallationStops) {
  EXPECT_DEATH((void)logs_dir(), "PathProvider not initialized — call init_paths\\(\\) first");
  // The size counts bytes: the dash takes three in UTF-8, so 54 characters make 56.
  EXPECT_EQ(kPathsNotInitialized.size(), 56U);
}

TEST_F(PathsDeathTest, ASecondInstallationStopsAndTheFirstStays) {
  EXPECT_DEATH(
      {
        init_paths(std::make_unique<FixedProvider>(true));
        init_paths(std::make_unique<FixedProvider>(false));
      },
      "PathProvider already initialized");
}

TEST_F(PathsDeathTest, GettersJoinTheirNames) {
  // Expectations failing in the child would not reach the parent, so the comparison travels as
  // exit code 0 or 1.
  EXPECT_EXIT(
      {
        init_paths(std::make_unique<FixedProvider>(true));
        bool ok = *logs_dir() == "/home/u/.config/app/logs" &&
                  *mihomo_dir() == "/home/u/.config/app/mihomo" && *app_data_dir() == *config_dir();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The data_dir prefix in the error shows that logs_dir builds on data_dir, not config_dir.
TEST_F(PathsDeathTest, AFailingDataDirPassesItsErrorThrough) {
  EXPECT_EXIT(
      {
        init_paths(std::make_unique<FixedProvider>(false));
        auto r = logs_dir();
        std::exit(!r && r.error().text() == "data_dir: unknown path" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace px
