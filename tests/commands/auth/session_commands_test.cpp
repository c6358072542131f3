// Log-out: what it removes, what it keeps, and the order of its steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/user_refresh.h"
#include "commands/auth/session_commands.h"
#include "commands/auth/subscription_commands.h"
#include "commands/auth/user_refresh_commands.h"
#include "px/api/cache.h"
#include "px/api/v2board/plan.h"
#include "px/utils/paths.h"
#include "state/app_data.h"
#include "state/subscription_file.h"
#include "support/app_data_reset.h"
#include "support/log_capture.h"
#include "support/page_text.h"

namespace pexora::commands {
namespace {

using test_support::page_text;
namespace fs = std::filesystem;
using test_support::LogCapture;

// Runs a log-out on real files in the application data directory and checks what is left on disk,
// in the cache, in the credentials and in the log. The fixture removes the files involved and
// resets the store, and seed_state_file leaves a signed-in state that only the disk holds. Tests
// put further files beside it with a helper that makes parent directories. The store must be reset
// and loaded again before what log-out wrote can be read back.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_app_data_store();
    dir_ = *px::app_data_dir();
    fs::remove(state::app_data_file_path());
    for (auto name : {"runtime.yaml", "custom_rules.json"}) fs::remove(dir_ / name);
    fs::remove(state::subscription_file_path());
  }
  void TearDown() override { test_support::reset_app_data_store(); }
  // A state file with a sign-in and discovery metadata, written by another
  // run: this process has not loaded it.
  void seed_state_file() {
    ASSERT_TRUE(state::app_data_store().update([](state::EncryptedAppData& data) {
      data.credentials = state::auth_credentials_new("tok", "Bearer auth");
      data.state.metadata["oss_config_cache"] = "{\"kept\":true}";
    }));
    // Drops the loaded copy, so log-out has to read the state file itself before it can write it
    // back with the metadata intact.
    test_support::reset_app_data_store();
  }
  fs::path dir_;
};

TEST_F(LogoutTest, FirstInTheProcessItKeepsTheDiscoveryMetadata) {
  seed_state_file();
  ASSERT_TRUE(logout().has_value());
  // Forces a fresh load, so the checks judge what log-out saved and not what memory still held.
  test_support::reset_app_data_store();
  ASSERT_TRUE(state::ensure_app_data_loaded(state::app_data_store()));
  state::app_data_store().read([](const state::EncryptedAppData& data) {
    EXPECT_FALSE(data.credentials.has_value());
    ASSERT_EQ(data.state.metadata.count("oss_config_cache"), 1u);
    EXPECT_EQ(data.state.metadata.at("oss_config_cache"), "{\"kept\":true}");
  });
}

TEST_F(LogoutTest, RemovesTheUsersFilesCacheAndRefreshInOrder) {
  seed_state_file();
  put(state::subscription_file_path(), "proxies: []\n");
  put(dir_ / "runtime.yaml", "mode: rule\n");
  put(dir_ / "custom_rules.json", "[]");
  px::api::cache_set(px::api::CacheKey::plans(), std::vector<px::api::Plan>{});
  start_user_refresh();
  LogCapture logs;

  auto reply = logout();

  ASSERT_TRUE(reply.has_value()) << page_text(reply.error());
  EXPECT_FALSE(fs::exists(state::subscription_file_path()));
  EXPECT_FALSE(fs::exists(dir_ / "runtime.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "custom_rules.json"));
  EXPECT_EQ(px::api::ApiCache::instance().size(), 0u);
  EXPECT_FALSE(get_user_refresh_status());
  EXPECT_FALSE(has_credentials());
  auto lines = logs.messages();
  const std::vector<std::string> order = {
      "Logging out",          "[UserRefresh] Stop signal sent",
      "Deleted runtime.yaml", "Deleting credentials",
      "Credentials deleted",  "Logout successful - all user data cleaned"};
  auto it = lines.begin();
  // Each search starts at the previous match: other lines may lie between, but a line logged
  // before its predecessor is not found.
  for (const auto& want : order) {
    it = std::find(it, lines.end(), want);
    ASSERT_NE(it, lines.end()) << "missing or out of order: " << want;
  }
  // The log-out's record of the credentials keeps the credentials module's target.
  for (const auto& r : logs.records()) {
    if (r.message == "Deleting credentials") {
      EXPECT_EQ(r.target, "pexora_lib::auth::credentials");
    }
  }
  // Nothing is left to delete by now, and that still counts as success.
  EXPECT_TRUE(logout().has_value()) << "a second log-out";
}

TEST_F(LogoutTest, AFileThatCannotBeRemovedIsReportedAndTheCredentialsGoAnyway) {
  seed_state_file();
  put(dir_ / "runtime.yaml", "mode: rule\n");
  // Unlike the tests above, this log-out starts with the credentials already in memory.
  ASSERT_TRUE(state::ensure_app_data_loaded(state::app_data_store()));
  // A non-empty directory in the file's place cannot be removed.
  fs::remove(dir_ / "custom_rules.json");
  // The helper creates parent directories, so custom_rules.json becomes a directory holding one
  // file.
  put(dir_ / "custom_rules.json" / "inner", "x");
  LogCapture logs;

  ASSERT_TRUE(logout().has_value());

  EXPECT_TRUE(logs.any_contains("Failed to delete custom rules during logout: "));
  EXPECT_FALSE(has_credentials());
  // SetUp uses fs::remove, which throws on a non-empty directory, so one left here would break the
  // next test of the fixture.
  fs::remove_all(dir_ / "custom_rules.json");
}

TEST(SubscriptionCommands, DeleteWithoutAFileSucceedsAndReadsBackAsNone) {
  fs::remove(state::subscription_file_path());
  EXPECT_TRUE(delete_subscription_file().has_value());
  EXPECT_FALSE(check_subscription_exists());
  // A missing file loads as a JSON null and not as an error, so callers must test the value too.
  auto loaded = load_subscription();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->is_null());
}

}  // namespace
}  // namespace pexora::commands
