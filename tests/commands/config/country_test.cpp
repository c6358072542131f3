/*
 * Checks how node names are mapped to countries and how a subscription's proxies are grouped by
 * that mapping. The table tests fix the shape of the country rows, whose aliases, codes and flags
 * must not repeat. The detection tests run single names through the matcher, and the grouping
 * tests feed YAML text in and compare the resulting JSON, including what is filled in for odd or
 * absent fields. The last part stores a subscription on disk and reaches the same grouping through
 * the command dispatcher, so that test depends on the shared test paths being set up first.
 */
#include "commands/config/country.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "state/subscription_file.h"
#include "support/log_lines.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

namespace fs = std::filesystem;
using app::Json;

// An empty string passes, so callers check the length as well.
bool is_upper_ascii(std::string_view s) {
  for (char c : s)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

TEST(CountryTableTest, RowsAreWellFormed) {
  const auto& table = country_table();
  ASSERT_EQ(table.size(), 108U);
  EXPECT_EQ(table.front().code, "HK");
  EXPECT_EQ(table.back().code, "UG");
  std::set<std::string> codes, flags, aliases;
  std::size_t alias_total = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.code.size(), 2U);
    EXPECT_TRUE(is_upper_ascii(row.code));
    EXPECT_TRUE(codes.insert(row.code).second);
    // insert reports false in its second member for a value already in the set, so a flag used by
    // two rows fails here.
    EXPECT_TRUE(flags.insert(row.flag).second);
    // Two regional indicators, U+1F1E6 plus the letter's offset from A.
    ASSERT_EQ(row.flag.size(), 8U);
    // Each indicator takes four UTF-8 bytes, and the first three are the same for all letters. The
    // last is 0xA6 plus the letter's offset: for JP, J is 9 and gives 0xAF, P is 15 and gives
    // 0xB5. The size assertion above keeps these reads inside the string.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(row.flag.substr(i * 4, 3), "\xF0\x9F\x87");
      EXPECT_EQ(static_cast<unsigned char>(row.flag[i * 4 + 3]),
                0xA6 + static_cast<unsigned>(row.code[i] - 'A'));
    }
    EXPECT_FALSE(row.name.empty());
    EXPECT_GE(row.aliases.size(), 3U);
    EXPECT_LE(row.aliases.size(), 16U);
    // The SA row may start with another alias, but the search below still requires its name to be
    // somewhere in the list.
    if (row.code != "SA") {
      EXPECT_EQ(row.aliases.front(), row.name);
    }
    EXPECT_NE(std::find(row.aliases.begin(), row.aliases.end(), row.name), row.aliases.end());
    const bool has_alpha3 = std::any_of(row.aliases.begin(), row.aliases.end(),
                                        [](auto& a) { return a.size() == 3 && is_upper_ascii(a); });
    // An equality, so it works both ways: HK, TW and MO must have no alias of three capital
    // letters, and each other row must have one.
    EXPECT_EQ(has_alpha3, row.code != "HK" && row.code != "TW" && row.code != "MO");
    for (const auto& alias : row.aliases) {
      EXPECT_FALSE(alias.empty());
      EXPECT_EQ(alias.find('|'), std::string::npos);
      EXPECT_NE(alias.front(), ' ');
      EXPECT_NE(alias.back(), ' ');
      // The set spans the whole table, not one row, so an alias can lead to one country only.
      EXPECT_TRUE(aliases.insert(alias).second) << "alias twice: " << alias;
      ++alias_total;
    }
  }
  EXPECT_EQ(codes.size(), 108U);
  EXPECT_EQ(alias_total, 447U);
  EXPECT_EQ(aliases.size(), alias_total);
}

TEST(CountryTableTest, TextHelpers) {
  // The flag, the spaces, "-", "|" and "×" all separate tokens, while digits and Chinese
  // characters are kept. "IPLC×2" therefore yields "IPLC" and "2".
  EXPECT_EQ(split_name_tokens("🇯🇵 Osaka-01|香港 IPLC×2"),
            (std::vector<std::string_view>{"Osaka", "01", "香港", "IPLC", "2"}));
  EXPECT_TRUE(split_name_tokens(" -- ").empty());
}

TEST(DetectCountryTest, NamesFromManyCountries) {
  // Several rows pin down precedence. "HK01" is OTHER because a two-letter code must be a token of
  // its own, yet "香港01" matches without a separator. In "Japan in Tokyo" the token "in" beats both
  // place names. "白俄罗斯" contains "俄罗斯" and "Romania" contains "oman", but the longer name's
  // country must win.
  const std::pair<const char*, const char*> cases[] = {
      {"HK-01", "HK"},
      {"hk 01", "HK"},
      {"Hk|IPLC", "HK"},
      {"HK01", "OTHER"},
      {"香港01", "HK"},
      {"中國香港 02", "HK"},
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 Osaka 01", "JP"},
      {"Japan in Tokyo", "IN"},
      {"Ukraine 01", "UA"},
      {"UKR-01", "UA"},
      {"Windows", "IN"},
      {"Unknown", "OTHER"},
      {"", "OTHER"},
      {"新加坡 BGP", "SG"},
      {"US-LosAngeles", "US"},
      {"美国 西雅图 01", "US"},
      {"Silicon Valley 5", "US"},
      {"台灣 HiNet", "TW"},
      {"澳門", "MO"},
      {"TOKYO premium", "JP"},
      {"韓國 首尔", "KR"},
      {"德国 Frankfurt", "DE"},
      {"deutschland-1", "DE"},
      {"ÖSTERREICH", "AT"},
      {"österreich", "AT"},
      {"Türkiye 1", "TR"},
      {"伊斯坦布尔", "TR"},
      {"Russia Moscow", "RU"},
      {"РОССИЯ-1", "RU"},
      {"白俄罗斯", "BY"},
      {"俄罗斯", "RU"},
      {"Saudi 01", "SA"},
      {"沙特阿拉伯", "SA"},
      {"Dubai", "AE"},
      {"Sao Paulo", "BR"},
      {"Buenos Aires", "AR"},
      {"Johannesburg 1", "ZA"},
      {"Sydney", "AU"},
      {"new zealand", "NZ"},
      {"London 2", "GB"},
      {"england", "GB"},
      {"Kuala Lumpur", "MY"},
      {"Romania", "RO"},
      {"Oman", "OM"},
      {"PERU 1", "PE"},
      {"Bosnia and Herzegovina", "BA"},
      {"North Macedonia", "MK"},
      {"Egypt", "EG"},
      {"Nairobi", "KE"},
      {"fi-helsinki", "FI"},
      {"剩余流量：100GB", "OTHER"},
      // An ill-formed byte next to an alias leaves the alias found.
      {"\xE4Japan", "JP"},
      {"bad\xFF香港", "HK"},
      {"x\xC3-hongkong", "HK"},
  };
  for (const auto& [name, code] : cases) {
    EXPECT_EQ(detect_country(name).code, code) << name;
  }
  const auto hk = detect_country("HK");
  // Compares the whole record, so the name and flag are checked along with the code.
  EXPECT_EQ(hk, (DetectedCountry{"HK", "香港", "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0"}));
  EXPECT_EQ(detect_country("nothing"),
            (DetectedCountry{kOtherCountryCode, kOtherCountryName, kOtherCountryFlag}));
}

TEST(GroupNodesTest, GroupsCountsAndFallbacks) {
  // Capturing has to begin before the grouping call, or the lines compared at the end would be
  // missed.
  auto sink = test_support::capture_log_lines("pexora_lib::commands::config::country");
  // Seven list entries, each with a different irregularity: a port out of range, quoted, negative,
  // fractional or hexadecimal, a missing name, and an entry that is not a mapping. None of them
  // makes the call fail.
  const char* sub = R"(proxies:
  - {name: "HK-01", type: ss, server: a.example, port: 443}
  - {name: "日本 01", type: vmess, server: b.example, port: 70000}
  - {name: "HK-02", type: ss, server: c.example, port: "8080"}
  - {type: trojan, port: -1}
  - just a text
  - {name: !!str 7, type: ss, server: 1.2.3.4, port: 1.5}
  - {name: "hk 03", type: ss, server: d.example, port: 0x1F90}
)";
  auto grouped = group_nodes_by_country(sub);
  ASSERT_TRUE(grouped) << grouped.error();
  const Json& r = *grouped;
  ASSERT_EQ(r.size(), 4U);
  EXPECT_EQ(r.begin().key(), "countries");
  EXPECT_EQ(r["totalCount"], 7);
  // Countries are ordered by node count, not by first appearance: JP is seen before OTHER but has
  // one node against three, so it comes last. HK and OTHER tie at three, with HK first.
  ASSERT_EQ(r["countries"].size(), 3U);
  EXPECT_EQ(r["countries"][0].dump(), R"({"code":"HK","name":"香港","flag":"🇭🇰"})");
  EXPECT_EQ(r["countries"][1]["code"], "OTHER");  // three nodes
  EXPECT_EQ(r["countries"][2]["code"], "JP");
  EXPECT_EQ(r["nodesByCountry"]["HK"].size(), 3U);
  // The port "8080" is quoted and so is a string, which is not converted; it becomes 0.
  EXPECT_EQ(r["nodesByCountry"]["HK"][1].dump(),
            R"({"name":"HK-02","protocol":"ss","server":"c.example","port":0,"countryCode":"HK"})");
  // The hexadecimal 0x1F90 is read as an integer, 8080.
  EXPECT_EQ(r["nodesByCountry"]["HK"][2]["port"], 8080);
  // Ports are cut to 16 bits rather than rejected: 70000 - 65536 = 4464.
  EXPECT_EQ(r["nodesByCountry"]["JP"][0]["port"], 4464);
  const Json& other = r["nodesByCountry"]["OTHER"];
  EXPECT_EQ(other[0].dump(),
            R"({"name":"Unknown","protocol":"trojan","server":"","port":0,"countryCode":"OTHER"})");
  // The bare text entry still counts as a node, with each field at its fallback.
  EXPECT_EQ(
      other[1].dump(),
      R"({"name":"Unknown","protocol":"unknown","server":"","port":0,"countryCode":"OTHER"})");
  EXPECT_EQ(other[2]["name"], "7");
  // 1.5 is not an integer, so the port falls back to 0 instead of being rounded.
  EXPECT_EQ(other[2]["port"], 0);
  // Four ss entries lead; vmess, trojan and unknown have one each, which makes the four protocols
  // and seven nodes.
  EXPECT_EQ(r["protocolStats"][0].dump(), R"({"protocol":"ss","count":4})");
  EXPECT_EQ(r["protocolStats"].size(), 4U);
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{"INFO Found 7 proxies in subscription",
                                      "INFO Grouped into 3 countries, total 7 nodes"}));
}

TEST(GroupNodesTest, EmptyListAndFailures) {
  auto empty = group_nodes_by_country("proxies: []\n");
  ASSERT_TRUE(empty);
  // An empty list is a success with empty members. The exact text also fixes the member order, in
  // which totalCount precedes protocolStats.
  EXPECT_EQ(empty->dump(),
            R"({"countries":[],"nodesByCountry":{},"totalCount":0,"protocolStats":[]})");
  // A missing key, a mapping, a top-level list and a null value all give the same error, unlike
  // the empty list above.
  for (const char* text : {"rules: []\n", "proxies: {}\n", "- a\n", "proxies:\n"}) {
    auto failed = group_nodes_by_country(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error(), "订阅中没有节点") << text;
  }
  auto bad = group_nodes_by_country("proxies: [\n");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the parser's own wording open.
  EXPECT_EQ(bad.error().rfind("解析订阅失败: ", 0), 0U);
}

TEST(GroupNodesTest, CommandReadsTheStoredSubscription) {
  test_support::ensure_test_paths();
  const fs::path file = state::subscription_file_path();
  fs::remove(file);
  app::CommandTable table = app::build_command_table();
  px::Runtime runtime{2, 2};
  app::Dispatcher dispatcher{table, runtime, std::make_shared<AppState>()};
  auto call = [&] {
    return dispatcher.run(*app::find_command("get_nodes_grouped_by_country"), Json::object());
  };

  // The missing file must surface as a failed outcome with its own message, not as an empty
  // grouping.
  auto missing = call();
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.value.dump().find("订阅文件不存在"), std::string::npos) << missing.value.dump();

  fs::create_directories(file.parent_path());
  std::ofstream(file) << "proxies:\n  - {name: 'SG 1', type: ss, server: s, port: 1}\n";
  auto found = call();
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value["countries"][0]["code"], "SG");
  fs::remove(file);
}

TEST(GroupNodesTest, TagsAreLookedThroughWhereverAValueIsRead) {
  // A custom tag does not hide the value below it, so port 8443 is still a number. It does not
  // change the type either: the name 7 stays a number and gives "Unknown", whereas !!str makes
  // 8080 a string and the port 0.
  const char* sub = R"(proxies:
  - {name: !custom "HK-01", type: !custom ss, server: !custom a.example, port: !custom 8443}
  - {name: !custom 7, type: ss, port: !!str 8080}
)";
  auto grouped = group_nodes_by_country(sub);
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_EQ(
      (*grouped)["nodesByCountry"]["HK"][0].dump(),
      R"({"name":"HK-01","protocol":"ss","server":"a.example","port":8443,"countryCode":"HK"})");
  EXPECT_EQ((*grouped)["nodesByCountry"]["OTHER"][0]["name"], "Unknown");
  EXPECT_EQ((*grouped)["nodesByCountry"]["OTHER"][0]["port"], 0);
}

}  // namespace
}  // namespace pexora::commands
