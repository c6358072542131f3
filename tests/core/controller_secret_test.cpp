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
    state::reset_app_data_store_for_testing();
    core::reset_controller_secret_for_testing();
  }
  void TearDown() override {
    px::log::replace_for_testing({});
    fs::remove(file_);
    state::reset_app_data_store_for_testing();
    core::reset_controller_secret_for_testing();
  }
  fs::path file_;
};

TEST_F(ControllerSecretTest, CreatedOnceAndKeptInTheStateStore) {
  const std::string secret = core::controller_secret();
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(core::controller_secret(), secret);
  const auto stored = state::app_data_store().read([](const state::EncryptedAppData& d) {
    return d.state.metadata.at(std::string(core::kControllerSecretKey));
  });
  EXPECT_EQ(stored, secret);
  ASSERT_TRUE(fs::exists(file_));

  // A new run reads it back from the file.
  state::reset_app_data_store_for_testing();
  core::reset_controller_secret_for_testing();
  EXPECT_EQ(core::controller_secret(), secret);

  // A damaged stored value is replaced.
  ASSERT_TRUE(state::app_data_store()
                  .update([](state::EncryptedAppData& d) {
                    d.state.metadata[std::string(core::kControllerSecretKey)] = "short";
                  })
                  .has_value());
  core::reset_controller_secret_for_testing();
  const std::string replaced = core::controller_secret();
  EXPECT_THAT(replaced, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(replaced, secret);
}

TEST_F(ControllerSecretTest, AnUnreadableStoreGivesASecretForThisRunOnly) {
  put(file_, "not a state file");
  auto sink = capture_logs("pexora_lib::core::controller_secret");
  const std::string secret = core::controller_secret();
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(core::controller_secret(), secret);
  EXPECT_EQ(test_support::read_text(file_), "not a state file");
  ASSERT_EQ(sink->lines().size(), 1U);
  EXPECT_THAT(sink->lines()[0], AllOf(HasSubstr("WARN Controller secret not loaded"),
                                      HasSubstr("for this run only"), Not(HasSubstr(secret))));
}

}  // namespace
}  // namespace pexora::core::controller_secret_tests
