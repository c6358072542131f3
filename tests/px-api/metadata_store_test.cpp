#include "px/api/metadata_store.h"

#include <gtest/gtest.h>

#include <map>

namespace px::api {
namespace {

class TestMapBackend final : public MetadataBackend {
 public:
  std::optional<std::string> get(std::string_view key) override {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, px::AppError> set(std::string_view key, std::string_view value) override {
    entries[std::string(key)] = std::string(value);
    return {};
  }
  std::map<std::string, std::string> entries;
};

// The slot is process-wide and write-once; the threadsafe style re-runs the
// binary for the death test, so it sees the slot empty whatever ran before.
TEST(MetadataStoreDeathTest, UseBeforeInstallationStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(metadata_store(),
               "^MetadataStore not initialized — call init_metadata_store\\(\\) first\n$");
}

TEST(MetadataStore, KeepsTheFirstBackendAndForwardsToIt) {
  init_metadata_store(nullptr);  // ignored, leaves the slot empty
  auto first = std::make_shared<TestMapBackend>();
  auto second = std::make_shared<TestMapBackend>();
  init_metadata_store(first);
  init_metadata_store(second);
  ASSERT_EQ(metadata_store(), first);

  // A handle is shared with the slot, so what one user stores the next sees.
  ASSERT_TRUE(metadata_store()->set("oss_config", "").has_value());
  EXPECT_EQ(metadata_store()->get("oss_config"), "");
  EXPECT_TRUE(second->entries.empty());
}

}  // namespace
}  // namespace px::api
