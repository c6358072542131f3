/*
 * Copies geodata from a small bundle into a data directory, both under one test folder, and checks
 * the log lines and the files left behind. The fixture fills the bundle with two files and gives a
 * resolver that looks names up there. sync() runs one copy with its own log capture and returns
 * the lines, so a test can change files, sync again and compare. The last test stands apart, since
 * it needs a process where the application handle was not set.
 */
#include "core/geodata.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px/utils/log.h"
#include "px/utils/text.h"
#include "support/log_lines.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

// A namespace of its own: the folder's files share a unity batch.
namespace pexora::core::geodata_tests {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

auto capture_logs(std::string target) {
  return test_support::capture_log_lines(std::move(target));
}

// --- Geodata ---------------------------------------------------------------

class GeodataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    root_ = test_support::test_root() / "geodata";
    // Files left by a run that was cut short would turn the first copy into an "up to date"
    // answer.
    fs::remove_all(root_);
    put(bundle() / "geoip.metadb", "geoip v1");
    put(bundle() / "geosite.dat", "geosite v1");
    // The resolver looks at the disk on each call, so a bundle file removed after SetUp is missing
    // for the next sync.
    resolver_ = [this](std::string_view name) -> std::optional<fs::path> {
      if (fs::exists(bundle() / name)) return bundle() / name;
      return std::nullopt;
    };
  }
  void TearDown() override {
    px::log::replace({});
    fs::remove_all(root_);
  }

  fs::path bundle() const { return root_ / "bundle"; }
  fs::path target() const { return root_ / "data"; }

  // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a function
  // with a result does not allow.
  std::vector<std::string> sync() {
    auto sink = capture_logs("pexora_lib::utils::resource");
    EXPECT_TRUE(core::sync_geodata_into(resolver_, target()).has_value());
    return sink->lines();
  }

  // Keeps the development switch unset, so that a developer's own shell cannot turn on the source
  // directory's resources.
  test_support::ScopedEnv no_dev_{std::string(core::kDevModeEnv), std::nullopt};
  fs::path root_;
  core::ResourceResolver resolver_;
};

TEST_F(GeodataTest, CopiesOnceAndRenewsOnlyFromANewerSource) {
  const std::string shown_ip = px::debug_quoted((target() / "geoip.metadb").string());
  const std::string shown_site = px::debug_quoted((target() / "geosite.dat").string());
  EXPECT_THAT(sync(), ElementsAre("INFO Copied geoip.metadb to " + shown_ip,
                                  "INFO Copied geosite.dat to " + shown_site));
  EXPECT_EQ(test_support::read_text(target() / "geoip.metadb"), "geoip v1");

  EXPECT_THAT(sync(),
              ElementsAre("DEBUG geoip.metadb is up to date", "DEBUG geosite.dat is up to date"));

  // An updated program ships a newer file; a copy the user touched later stays.
  put(bundle() / "geoip.metadb", "geoip v2");
  put(bundle() / "geosite.dat", "geosite v2");
  // Times are set by hand, as files written in quick succession may get equal ones. The bundle's
  // geoip at +10 s is newer than its copy and replaces it. The geosite copy at +20 s is newer than
  // the bundle's v2, so v1 stays.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(bundle() / "geoip.metadb", now + std::chrono::seconds(10));
  fs::last_write_time(target() / "geosite.dat", now + std::chrono::seconds(20));
  EXPECT_THAT(sync(), ElementsAre("INFO geoip.metadb source is newer, updating...",
                                  "INFO Copied geoip.metadb to " + shown_ip,
                                  "DEBUG geosite.dat is up to date"));
  EXPECT_EQ(test_support::read_text(target() / "geoip.metadb"), "geoip v2");
  EXPECT_EQ(test_support::read_text(target() / "geosite.dat"), "geosite v1");
}

TEST_F(GeodataTest, AMissingResourceIsLoggedAndTheStaleFileRemoved) {
  fs::remove(bundle() / "geoip.metadb");
  put(target() / "GeoIP.dat", "old");
  const auto lines = sync();
  // A missing resource is a warning only: sync() still expects success, the other file is copied,
  // and the stale one goes last.
  EXPECT_THAT(lines, ElementsAre("WARN geoip.metadb not found in bundle",
                                 HasSubstr("INFO Copied geosite.dat to "),
                                 "INFO Removed stale GeoIP.dat from data directory"));
  EXPECT_FALSE(fs::exists(target() / "GeoIP.dat"));

  // In a development tree the source directory's resources stand in.
  test_support::ScopedEnv source(std::string(core::kDevSourceDirEnv), (root_ / "dev").string());
  put(root_ / "dev" / "resources" / "geoip.metadb", "dev geoip");
  EXPECT_THAT(sync(), Contains("WARN geoip.metadb not found in bundle")) << "only in dev mode";
  // The bundle still lacks the file, so with both variables set the copy can come only from
  // dev/resources.
  test_support::ScopedEnv dev(std::string(core::kDevModeEnv), "1");
  EXPECT_THAT(sync(), Contains(HasSubstr("INFO Copied geoip.metadb to ")));
  EXPECT_EQ(test_support::read_text(target() / "geoip.metadb"), "dev geoip");
}

TEST_F(GeodataTest, AFileWhereTheDataDirectoryShouldBeFails) {
  put(target(), "a file");
  auto r = core::sync_geodata_into(resolver_, target());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("Failed to create data directory: "));
}

TEST(GeodataDeathTest, WithoutTheApplicationHandleNothingIsTouched) {
  // This style starts the test program anew for the child. The default style would go on in a
  // forked copy, which takes over whatever handle an earlier test had set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: no test has set the handle there.
  EXPECT_EXIT(
      {
        test_support::ensure_test_paths();
        auto r = core::sync_all_geodata();
        std::exit(!r && r.error().text() == "AppHandle not initialized" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pexora::core::geodata_tests
