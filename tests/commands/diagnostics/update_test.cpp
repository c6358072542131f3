// The update check: the version parse and comparison, and the published
// versions' record as the page may send it.
#include "commands/diagnostics/update.h"

#include <gtest/gtest.h>

namespace pexora::commands::diagnostics {
namespace {

// An empty windows means no version is published; an empty remote means the reply must carry null.
struct UpdateCase {
  std::string local;
  std::optional<std::string> windows;
  bool has_update;
  std::optional<std::string> remote;
};

TEST(CheckAppUpdateTest, NumericComparisonOfDecoratedVersions) {
  // Parts compare as numbers, so 1.10 is above 1.9, and a missing part counts as zero, so 1.2
  // equals 1.2.0. An empty part is skipped: 1..5 reads as 1, 5 and beats 1.0.9. A blank version
  // counts as none, and the reported text is trimmed but keeps its prefix and suffix.
  const std::vector<UpdateCase> cases = {
      {"1.0.0", "1.0.1", true, "1.0.1"},
      {"1.0.0", " v1.0.0 ", false, "v1.0.0"},
      {"1.2", "1.2.0", false, "1.2.0"},
      {"1.9", "1.10", true, "1.10"},
      {"2.0.0", "1.9.9", false, "1.9.9"},
      {"1.0.0", "1.0.1-beta+5", true, "1.0.1-beta+5"},
      {"1.0.0-rc1", "1.0.0", false, "1.0.0"},
      {"1.0", "V2.0", false, "V2.0"},
      {"1.0.9", "1..5", true, "1..5"},
      {"1.0.0", "99999999999999999999999.1", false, "99999999999999999999999.1"},
      {"9.9", std::nullopt, false, std::nullopt},
      {"9.9", "", false, std::nullopt},
      {"0.1", " \t", false, std::nullopt},
  };
  for (const UpdateCase& c : cases) {
    BranticVersion v;
    v.windows = c.windows;
    // Higher than each local version, so a check that read this field would break the rows
    // expecting no update.
    v.macos = "99.0";
    const app::Json reply = check_app_update(c.local, v);
    EXPECT_EQ(reply.dump(), app::Json({{"hasUpdate", c.has_update},
                                       {"remoteVersion", c.remote ? app::Json(*c.remote) : app::Json()}})
                                .dump())
        << c.local << " / " << c.windows.value_or("(none)");
  }
  EXPECT_EQ(parse_version("1.2rc3"), (std::vector<std::uint64_t>{1, 2}));
  // Cutting at the hyphen leaves nothing to parse, hence no parts, while a part without leading
  // digits still counts as 0.
  EXPECT_EQ(parse_version("-1"), std::vector<std::uint64_t>{});
  EXPECT_EQ(parse_version("abc"), std::vector<std::uint64_t>{0});
}

TEST(CheckAppUpdateTest, PublishedVersionsAsObjectOrList) {
  // An unknown key is ignored even with a number as its value, whereas a number under a known key
  // rejects the whole record, as the last check shows.
  auto obj = brantic_version_from_json(app::Json::parse(R"({"windows":"1.2","ios":null,"other":5})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->windows, "1.2");
  EXPECT_EQ(obj->ios, std::nullopt);
  // In the list form the position picks the platform: windows is first and android third. A list
  // of one is refused, not padded.
  auto list = brantic_version_from_json(app::Json::parse(R"(["1.3",null,"x",null])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->windows, "1.3");
  EXPECT_EQ(list->android, "x");
  EXPECT_FALSE(brantic_version_from_json(app::Json::parse(R"(["1.3"])")));
  EXPECT_FALSE(brantic_version_from_json(app::Json::parse(R"({"windows":1})")));
}

}  // namespace
}  // namespace pexora::commands::diagnostics
