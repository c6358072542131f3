/*
 * Checks the text form of a custom rules record in both directions, and then the loader that reads
 * it from disk. The first test works on strings alone: good text must give an equal CustomRules
 * value, bad text an error holding a known phrase. The second writes to the path that
 * custom_rules_path gives, so it sets up the test paths first and removes the file before and
 * after its cases.
 */
#include "core/custom_rules.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/custom_rules_path.h"
#include "px/utils/paths.h"
#include "support/test_paths.h"

// A namespace of its own: the folder's files share a unity batch.
namespace pexora::core::custom_rules_tests {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void put(const fs::path& p, std::string_view text) {
  // The stream makes no folders, and a failed open would pass unnoticed here.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// --- Custom rules ----------------------------------------------------------

TEST(CustomRules, ReadsTheFileFormAndNamesFaults) {
  struct Good {
    const char* text;
    CustomRules want;
  };
  // `delete` may be left out, unknown keys are skipped, and empty or repeated rules stay as given.
  const Good good[] = {
      {R"({"prepend":["A"],"append":["B",""],"delete":["C"]})", {{"A"}, {"B", ""}, {"C"}}},
      {R"({"prepend":[],"append":[]})", {}},
      {R"({"append":["B"],"extra":{"x":1},"prepend":["A","A"]})", {{"A", "A"}, {"B"}, {}}},
  };
  for (const Good& g : good) {
    auto r = core::parse_custom_rules(g.text);
    ASSERT_TRUE(r.has_value()) << g.text << ": " << r.error();
    EXPECT_EQ(*r, g.want) << g.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // A repeated `append` is an error rather than the last one winning, and a null `delete` is not
  // taken for a missing one.
  const Bad bad[] = {
      {R"({"append":[]})", "missing field `prepend`"},
      {R"({"prepend":[]})", "missing field `append`"},
      {R"({"prepend":[],"append":[],"delete":null})", "invalid type: null for `delete`"},
      {R"({"prepend":[1],"append":[]})", "invalid type: number in `prepend`"},
      {R"({"prepend":[],"append":[],"append":[]})", "at line 1"},
      {R"([])", "expected struct CustomRules"},
      {"{", "at line 1"},
  };
  for (const Bad& b : bad) {
    auto r = core::parse_custom_rules(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_THAT(r.error(), HasSubstr(b.error)) << b.text;
  }
  EXPECT_EQ(core::custom_rules_to_text({{"A"}, {}, {"x\"y"}}),
            "{\n  \"prepend\": [\n    \"A\"\n  ],\n  \"append\": [],\n  \"delete\": [\n"
            "    \"x\\\"y\"\n  ]\n}");
}

TEST(CustomRules, LoadingGivesDefaultsForNoFileAndE3003ForBadOnes) {
  test_support::ensure_test_paths();
  const fs::path path = *core::custom_rules_path();
  fs::remove(path);
  auto missing = core::load_custom_rules();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, CustomRules{});

  struct Case {
    std::string content;
    const char* details;
  };
  // The second text is one byte over the cap and holds only spaces, so it could not be parsed
  // either. The "Failed to read" wording shows that the size is judged first.
  const Case cases[] = {
      {"{\"prepend\": 1}", "Failed to parse custom rules: invalid type: number for `prepend`"},
      {std::string(core::kMaxCustomRulesBytes + 1, ' '),
       "Failed to read custom rules: file is larger than"},
  };
  for (const Case& c : cases) {
    put(path, c.content);
    auto r = core::load_custom_rules();
    ASSERT_FALSE(r.has_value());
    const auto error = nlohmann::json::parse(px::serialize_app_error(r.error()));
    EXPECT_EQ(error["code"], "E3003");
    // The details text reaches the page inside the record's message.
    EXPECT_THAT(error["message"].get<std::string>(), HasSubstr(c.details));
  }
  fs::remove(path);
}

}  // namespace
}  // namespace pexora::core::custom_rules_tests
