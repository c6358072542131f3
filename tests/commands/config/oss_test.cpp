// The cache commands of the site configuration, against a metadata store
// whose writes can be made to fail.
#include "commands/config/oss.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "px/api/metadata_store.h"
#include "support/log_capture.h"

namespace pexora::commands {
namespace {

// Writes of one key fail, as a state file that cannot be written does.
class Store final : public px::api::MetadataBackend {
 public:
  // An absent key gives nullopt, not an empty string. The lock is held over the find and the copy,
  // so a concurrent set cannot change the string while it is being copied.
  std::optional<std::string> get(std::string_view key) override {
    std::lock_guard lock(mutex);
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, px::AppError> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex);
    // Tested before the assignment, so a refused write leaves the old value in place. An empty
    // failing_key matches none of the keys used here, which makes it the setting for "no failure".
    if (key == failing_key) return std::unexpected(px::AppError::e3003("disk full"));
    entries[std::string(key)] = std::string(value);
    return {};
  }

  std::mutex mutex;
  std::map<std::string, std::string> entries;
  std::string failing_key;
};

// The initializer of the static runs once per process and installs one Store as the metadata
// store's backend. Later calls return that same object, so the cases share its state and must set
// entries and failing_key again before each call.
Store& store() {
  static const auto installed = [] {
    auto s = std::make_shared<Store>();
    px::api::init_metadata_store(s);
    return s;
  }();
  return *installed;
}

TEST(ClearOssCache, EmptiesBothEntriesOrFailsWithItsStage) {
  const std::string time = "2025-01-31T08:30:05+00:00";
  const std::string config = R"({"domain":["https://api.test"]})";
  struct Case {
    const char* failing_key;
    bool cleared;
    std::string time_after;
    std::string config_after;
  };
  // The expected values show the write order: time first, then config. When oss_config fails, the
  // time is already empty while the config keeps its text, as nothing is rolled back.
  const Case cases[] = {
      {"", true, "", ""},
      // The first write fails: the second is not tried.
      {"oss_cache_time", false, time, config},
      {"oss_config", false, "", config},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_key);
    store().entries = {
        {"oss_cache_time", time}, {"oss_config", config}, {"best_api", "https://api.test"}};
    store().failing_key = c.failing_key;
    test_support::LogCapture logs;
    auto out = clear_oss_cache();
    if (c.cleared) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, nullptr);
      EXPECT_TRUE(logs.contains("OSS cache cleared"));
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code(), px::ErrorCode::E3003);
      EXPECT_EQ(out.error().text(), "E_OSS_CACHE");
      EXPECT_TRUE(logs.any_contains("OSS cache clear failed: "));
      EXPECT_TRUE(logs.any_contains("disk full"));
      EXPECT_FALSE(logs.contains("OSS cache cleared"));
    }
    EXPECT_EQ(store().entries["oss_cache_time"], c.time_after);
    EXPECT_EQ(store().entries["oss_config"], c.config_after);
    EXPECT_EQ(store().entries["best_api"], "https://api.test");  // never touched
  }
}

}  // namespace
}  // namespace pexora::commands
