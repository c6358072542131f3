/*
 * Checks that the controller secret is created once, stored in the app data file and found again
 * by a later run. A second store object plays the later run, since it can know the secret only
 * from the file. If the file cannot be read, the secret lasts as long as its object and the file
 * stays untouched. The tests use one fixed file path, so the fixture removes that file before and
 * after each of them.
 */
#include "core/controller_secret.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px/utils/log.h"
#include "state/app_data.h"
#include "support/log_lines.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

// A namespace of its own: the folder's files share a unity batch.
namespace pexora::core::controller_secret_tests {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Makes the folder first, since a stream does not create one, and closes the file before
// returning, so a store opened next sees the full text.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

auto capture_logs(std::string target) {
  return test_support::capture_log_lines(std::move(target));
}

// --- Controller secret -----------------------------------------------------

class ControllerSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    file_ = state::app_data_file_path();
    fs::remove(file_);
  }
  void TearDown() override {
    px::log::replace({});
    fs::remove(file_);
  }
  fs::path file_;
};

TEST_F(ControllerSecretTest, CreatedOnceAndKeptInTheStateStore) {
  state::AppDataStore store;
  core::ControllerSecret kept(store);
  const std::string secret = kept.value();
  // The pattern must match the whole text: 32 lower-case hex digits, which is 128 bits.
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(kept.value(), secret);
  const auto stored = store.read([](const state::EncryptedAppData& d) {
    return d.state.metadata.at(std::string(core::kControllerSecretKey));
  });
  EXPECT_EQ(stored, secret);
  ASSERT_TRUE(fs::exists(file_));

  // A new run reads it back from the file.
  state::AppDataStore next_run;
  EXPECT_EQ(core::ControllerSecret(next_run).value(), secret);

  // A damaged stored value is replaced.
  ASSERT_TRUE(next_run
                  .update([](state::EncryptedAppData& d) {
                    // Five letters do not have the form of a secret, so the next read must make a
                    // new one instead of handing this to the core.
                    d.state.metadata[std::string(core::kControllerSecretKey)] = "short";
                  })
                  .has_value());
  const std::string replaced = core::ControllerSecret(next_run).value();
  EXPECT_THAT(replaced, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(replaced, secret);
}

TEST_F(ControllerSecretTest, AnUnreadableStoreGivesASecretForThisRunOnly) {
  put(file_, "not a state file");
  auto sink = capture_logs("pexora_lib::core::controller_secret");
  state::AppDataStore store;
  core::ControllerSecret this_run(store);
  const std::string secret = this_run.value();
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(this_run.value(), secret);
  // Saving the new secret here would overwrite state that the store could not read, so the file
  // must stay byte for byte the same.
  EXPECT_EQ(test_support::read_text(file_), "not a state file");
  // Two reads of the value give one warning, because the second returns the secret already made.
  ASSERT_EQ(sink->lines().size(), 1U);
  EXPECT_THAT(sink->lines()[0], AllOf(HasSubstr("WARN Controller secret not loaded"),
                                      HasSubstr("for this run only"), Not(HasSubstr(secret))));
}

}  // namespace
}  // namespace pexora::core::controller_secret_tests
