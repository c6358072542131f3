/*
 * Checks the country table, the detection of a country from a node name and the grouping of a
 * subscription's nodes by country. Grouping is tested in two ways. Some tests compare literal
 * replies for small texts; others run the same text through grouped_from_tree, a plain second
 * implementation on the parsed document, and require the same reply or the same error. That reply
 * is a JSON value, so written() turns it into text with fixed dump settings before the bytes are
 * compared. A change to the grouping rules has to be made in both implementations.
 */
#include "core/country.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "px/config/yaml/node.h"
#include "px/config/yaml/read.h"
#include "support/log_lines.h"

namespace pexora::core {
namespace {

using Json = nlohmann::ordered_json;

// True for an empty text, so callers check the length as well. A byte of a multi-byte UTF-8
// character always falls outside A to Z and gives false.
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
  // Filled across all rows, so codes, flags and aliases must be unique in the whole table and not
  // just within a row.
  std::set<std::string> codes, flags, aliases;
  std::size_t alias_total = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.code.size(), 2U);
    EXPECT_TRUE(is_upper_ascii(row.code));
    EXPECT_TRUE(codes.insert(row.code).second);
    EXPECT_TRUE(flags.insert(row.flag).second);
    // Two regional indicators, U+1F1E6 plus the letter's offset from A.
    ASSERT_EQ(row.flag.size(), 8U);
    // An indicator takes four bytes, of which the last carries the letter. For HK, H is 7 after A
    // and gives 0xAD, K is 10 after A and gives 0xB0.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(row.flag.substr(i * 4, 3), "\xF0\x9F\x87");
      EXPECT_EQ(static_cast<unsigned char>(row.flag[i * 4 + 3]),
                0xA6 + static_cast<unsigned>(row.code[i] - 'A'));
    }
    EXPECT_FALSE(row.name.empty());
    EXPECT_GE(row.aliases.size(), 3U);
    EXPECT_LE(row.aliases.size(), 16U);
    // SA is the one row whose display name need not be its first alias; the name must still be
    // among the aliases.
    if (row.code != "SA") {
      EXPECT_EQ(row.aliases.front(), row.name);
    }
    EXPECT_NE(std::find(row.aliases.begin(), row.aliases.end(), row.name), row.aliases.end());
    const bool has_alpha3 = std::any_of(row.aliases.begin(), row.aliases.end(),
                                        [](auto& a) { return a.size() == 3 && is_upper_ascii(a); });
    // Rows other than these three need an alias of three capital letters, such as a three-letter
    // country code; the three must not have one.
    EXPECT_EQ(has_alpha3, row.code != "HK" && row.code != "TW" && row.code != "MO");
    for (const auto& alias : row.aliases) {
      EXPECT_FALSE(alias.empty());
      EXPECT_EQ(alias.find('|'), std::string::npos);
      EXPECT_NE(alias.front(), ' ');
      EXPECT_NE(alias.back(), ' ');
      // An alias in two rows would claim the same text for two countries.
      EXPECT_TRUE(aliases.insert(alias).second) << "alias twice: " << alias;
      ++alias_total;
    }
  }
  EXPECT_EQ(codes.size(), 108U);
  // The exact total catches an alias that gets lost or added while the rows still look well
  // formed.
  EXPECT_EQ(alias_total, 447U);
  EXPECT_EQ(aliases.size(), alias_total);
}

TEST(CountryTableTest, TextHelpers) {
  // The flag, the space, the hyphen, the bar and the multiplication sign all separate tokens and
  // are dropped, while Chinese characters stay together as one token.
  EXPECT_EQ(split_name_tokens("🇯🇵 Osaka-01|香港 IPLC×2"),
            (std::vector<std::string_view>{"Osaka", "01", "香港", "IPLC", "2"}));
  EXPECT_TRUE(split_name_tokens(" -- ").empty());
}

TEST(DetectCountryTest, NamesFromManyCountries) {
  // A two-letter code counts only as a token of its own: "HK-01" is HK but "HK01" is OTHER. Such a
  // token wins over names, so "Japan in Tokyo" gives IN. Longer aliases match inside words too,
  // hence IN for "Windows". Where one name contains another the longer one has to win: 白俄罗斯 is BY
  // although it contains 俄罗斯, and "Romania" is not OM.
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
  EXPECT_EQ(hk, (DetectedCountry{"HK", "香港", "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0"}));
  // Compares the whole record, so the fallback must bring its own name and flag along with the
  // code.
  EXPECT_EQ(detect_country("nothing"),
            (DetectedCountry{kOtherCountryCode, kOtherCountryName, kOtherCountryFlag}));
}

// The reply read back as a value, to look into it.
std::expected<Json, std::string> grouped_value(std::string_view text) {
  auto grouped = group_nodes_by_country(text);
  if (!grouped) return std::unexpected(grouped.error());
  // The ordered JSON type keeps keys as they were written, which lets the tests check key order
  // and compare dumps.
  return Json::parse(*grouped);
}

// The reply as the dispatcher writes a value.
std::string written(const Json& value) {
  // Compact output with non-ASCII text left as it is. The replace handler puts U+FFFD in place of
  // ill-formed UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(GroupNodesTest, GroupsCountsAndFallbacks) {
  auto sink = test_support::capture_log_lines("pexora_lib::commands::config::country");
  // The ports show the reading rules. 70000 keeps its low 16 bits and becomes 4464; 0x1F90 is
  // 8080; a quoted "8080" is a text and gives 0, as do -1 and 1.5. The tag in "!!str 7" makes that
  // name a text, so it is kept as "7".
  const char* sub = R"(proxies:
  - {name: "HK-01", type: ss, server: a.example, port: 443}
  - {name: "日本 01", type: vmess, server: b.example, port: 70000}
  - {name: "HK-02", type: ss, server: c.example, port: "8080"}
  - {type: trojan, port: -1}
  - just a text
  - {name: !!str 7, type: ss, server: 1.2.3.4, port: 1.5}
  - {name: "hk 03", type: ss, server: d.example, port: 0x1F90}
)";
  auto grouped = grouped_value(sub);
  ASSERT_TRUE(grouped) << grouped.error();
  const Json& r = *grouped;
  ASSERT_EQ(r.size(), 4U);
  EXPECT_EQ(r.begin().key(), "countries");
  // Counts all entries of the list, including the one that is just a text.
  EXPECT_EQ(r["totalCount"], 7);
  // Countries are ordered by node count. HK and OTHER both have three, so HK comes first because
  // it was seen first, and JP with one node is last.
  ASSERT_EQ(r["countries"].size(), 3U);
  EXPECT_EQ(r["countries"][0].dump(), R"({"code":"HK","name":"香港","flag":"🇭🇰"})");
  EXPECT_EQ(r["countries"][1]["code"], "OTHER");  // three nodes
  EXPECT_EQ(r["countries"][2]["code"], "JP");
  EXPECT_EQ(r["nodesByCountry"]["HK"].size(), 3U);
  EXPECT_EQ(r["nodesByCountry"]["HK"][1].dump(),
            R"({"name":"HK-02","protocol":"ss","server":"c.example","port":0,"countryCode":"HK"})");
  EXPECT_EQ(r["nodesByCountry"]["HK"][2]["port"], 8080);
  EXPECT_EQ(r["nodesByCountry"]["JP"][0]["port"], 4464);
  const Json& other = r["nodesByCountry"]["OTHER"];
  EXPECT_EQ(other[0].dump(),
            R"({"name":"Unknown","protocol":"trojan","server":"","port":0,"countryCode":"OTHER"})");
  EXPECT_EQ(
      other[1].dump(),
      R"({"name":"Unknown","protocol":"unknown","server":"","port":0,"countryCode":"OTHER"})");
  EXPECT_EQ(other[2]["name"], "7");
  EXPECT_EQ(other[2]["port"], 0);
  // The count runs across countries: three ss nodes in HK and the one named "7" in OTHER.
  EXPECT_EQ(r["protocolStats"][0].dump(), R"({"protocol":"ss","count":4})");
  EXPECT_EQ(r["protocolStats"].size(), 4U);
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{"INFO Found 7 proxies in subscription",
                                      "INFO Grouped into 3 countries, total 7 nodes"}));
}

TEST(GroupNodesTest, EmptyListAndFailures) {
  auto empty = group_nodes_by_country("proxies: []\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"countries":[],"nodesByCountry":{},"totalCount":0,"protocolStats":[]})");
  // A missing list, a mapping, a document that is a list itself and a null value all count as no
  // nodes, whereas the empty list above is a valid reply.
  for (const char* text : {"rules: []\n", "proxies: {}\n", "- a\n", "proxies:\n"}) {
    auto failed = group_nodes_by_country(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error(), "订阅中没有节点") << text;
  }
  auto bad = group_nodes_by_country("proxies: [\n");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(bad.error().rfind("解析订阅失败: ", 0), 0U);
}

// Grouping as it reads on the whole document tree: the fields of each entry
// found with Node::find. The command's own pass reads only events; both must
// give the same reply and the same failure for any text.
std::expected<Json, std::string> grouped_from_tree(std::string_view text) {
  auto doc = px::yaml::parse_document(text);
  if (!doc) return std::unexpected("解析订阅失败: " + doc.error().to_string());
  // Looks the key up only in a mapping; any other document falls through to the same message as a
  // missing list.
  const px::yaml::Node* proxies = doc->is_mapping() ? doc->find("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_sequence()) return std::unexpected("订阅中没有节点");
  std::vector<std::string> order;
  std::unordered_map<std::string, std::pair<DetectedCountry, Json>> groups;
  std::vector<std::pair<std::string, std::uint64_t>> protocols;
  for (const px::yaml::Node& entry : proxies->items()) {
    // Gives null for an entry that is no mapping and for a missing key. The readers below take
    // null as no value, so both cases end in the same defaults.
    auto field = [&](std::string_view key) {
      return entry.is_mapping() ? entry.find(key) : nullptr;
    };
    const std::string* name = px::yaml::read_text(field("name"));
    const std::string* type = px::yaml::read_text(field("type"));
    const std::string* server = px::yaml::read_text(field("server"));
    const auto port = px::yaml::read_uint(field("port"));
    // A node without a name is looked up as "Unknown", which no country claims, so it lands in
    // OTHER.
    const DetectedCountry country = detect_country(name ? *name : "Unknown");
    const std::string code(country.code);
    if (!groups.contains(code)) {
      // The map has no order of its own, so the order in which countries first appear is kept
      // here.
      order.push_back(code);
      groups[code] = {country, Json::array()};
    }
    const std::string protocol = type ? *type : "unknown";
    groups[code].second.push_back(
        Json{{"name", name ? *name : "Unknown"},
             {"protocol", protocol},
             {"server", server ? *server : ""},
             {"port", port ? static_cast<std::uint16_t>(*port & 0xFFFF) : 0},
             {"countryCode", code}});
    auto p = std::find_if(protocols.begin(), protocols.end(),
                          [&](const auto& e) { return e.first == protocol; });
    // Takes the iterator from insert, because growing the vector can invalidate the old one. The
    // new count starts at 0 and is raised just below.
    if (p == protocols.end()) p = protocols.insert(protocols.end(), {protocol, 0});
    ++p->second;
  }
  // A copy, since two orders are needed: countries are listed by size, while nodesByCountry keeps
  // the first-seen order. The sorts are stable, so equal counts stay in first-seen order.
  std::vector<std::string> by_size = order;
  std::stable_sort(by_size.begin(), by_size.end(), [&](const auto& a, const auto& b) {
    return groups[a].second.size() > groups[b].second.size();
  });
  std::stable_sort(protocols.begin(), protocols.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json reply = Json::object();
  reply["countries"] = Json::array();
  for (const auto& code : by_size) {
    const DetectedCountry& c = groups[code].first;
    reply["countries"].push_back({{"code", c.code}, {"name", c.name}, {"flag", c.flag}});
  }
  reply["nodesByCountry"] = Json::object();
  for (const auto& code : order) reply["nodesByCountry"][code] = groups[code].second;
  // Taken from the list itself, so entries that are not mappings count as well.
  reply["totalCount"] = proxies->items().size();
  reply["protocolStats"] = Json::array();
  for (const auto& [protocol, count] : protocols) {
    reply["protocolStats"].push_back({{"protocol", protocol}, {"count", count}});
  }
  return reply;
}

// The mapping and the list around the brackets add two levels, so nested(510) is 512 deep and
// nested(511) is 513. Both implementations must accept or refuse at the same depth.
std::string nested(int levels) {
  return "proxies:\n  - " + std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + "\n";
}

// Each list holds ten aliases of the one before, so a6 would expand to 10 to the power 7 texts
// from a few hundred bytes. The node list does not use them, but both implementations still have
// to read past them with the same outcome.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 7; ++i) {
    text += fmt::format(
        "a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, "
        "*a{1}, *a{1}]\n",
        i, i - 1);
  }
  return text + "proxies: [{name: HK, type: ss}]\n";
}

TEST(GroupNodesTest, EventPassAgreesWithTheDocumentTree) {
  // When the reading of YAML changes, add a text here: no expected reply has to be written,
  // because the tree version supplies it.
  const std::string cases[] = {
      // Anchors and aliases: a whole entry, a merge key (not expanded: its
      // fields are not the entry's), one field, the whole list, an anchor
      // redefined later, an alias as a key.
      "base: &b {name: \"HK 1\", type: ss, server: s.example, port: 1}\n"
      "n: &n 日本 东京\nk: &k name\n"
      "proxies:\n  - *b\n  - {<<: *b, name: JP 2}\n  - {name: *n, type: *n, port: &p 8}\n"
      "  - {*k : 美国 3, port: *p}\n  - &b {name: SG 4}\n  - *b\n",
      "list: &l\n  - {name: HK, type: vless}\n  - {name: TW, type: vless}\nproxies: *l\n",
      "proxies: &self\n  - {name: &x KR, server: *x}\n",
      // Flow style, block style, quoting and escapes.
      "{proxies: [{name: 'it''s HK', type: ss}, {name: \"\\u53f0\\u7063 1\", type: ss}]}\n",
      "proxies:\n- name: >-\n    Hong\n    Kong\n  type: trojan\n  server: |\n    a.example\n",
      "proxies:\n  - name: \"🇺🇸 Los Angeles\"\n    type: hysteria2\n  - name: 🇩🇪\n"
      "  - name: \"\\U0001F1EF\\U0001F1F5 x\"\n",
      // Values that are not texts, repeated keys (the first one counts),
      // keys that are collections, entries that are not mappings.
      "proxies:\n  - {name: [HK], type: {a: 1}, server: ~, port: 0o17}\n"
      "  - {name: HK 1, name: JP 2, port: 1, port: 2, type: ss, type: vmess}\n"
      "  - {name: {x: 1}, name: SG}\n  - {[name]: HK, {a: b}: c, name: US}\n"
      "  - [name, HK]\n  - null\n  - 17\n  - {}\n",
      "proxies:\n  - {name: !!str 12, type: !!int 3, server: !!binary aGk=, port: !x 9}\n"
      "  - {name: !!null '', port: !!str 7, server: 1.2.3.4}\n",
      "'proxies': [{name: HK}]\nproxies: [{name: JP}]\n", "!!str proxies: [{name: HK}]\n",
      "? [proxies]\n: [{name: HK}]\nproxies: [{name: JP}]\n",
      "proxies: [{name: HK}]\nrules: [a, b]\nproxy-groups:\n  - {name: G, proxies: [HK]}\n",
      "--- !tagged\nproxies: !!seq [{name: HK}]\n...\n",
      // No list of nodes.
      "rules: []\n", "proxies: {}\n", "proxies:\n", "proxies: text\n", "- proxies\n", "x\n",
      "---\n", "? proxies\n", "proxies: [\n    ]\n", "[]\n",
      // Texts that do not read.
      "", "# only a comment\n", "proxies: [\n", "proxies:\n  - {name: HK\n",
      "proxies:\n  - name: a\n   type: b\n", "proxies: [*nowhere]\n", "a: 1\n---\nb: 2\n",
      "proxies: [{name: \"\xFF\"}]\n", "proxies:\n\t- a\n", "a: b: c\n",
      "proxies: [{name: HK}]\nproxies: [{\n", "proxies: [x]\n--- [\n", nested(510), nested(511),
      nested(600), alias_bomb()};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size() < 400 ? text : text.substr(0, 400));
    // The tree version is the reference for the reply as well as for the error, which includes the
    // parser's own message.
    const auto expected = grouped_from_tree(text);
    const auto got = group_nodes_by_country(text);
    // Must stop here on a mismatch, because the branches below read the value or the error of both
    // results.
    ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? "" : got.error());
    if (expected) {
      EXPECT_EQ(*got, written(*expected));
    } else {
      EXPECT_EQ(got.error(), expected.error());
    }
  }
}

// The reply written as text must be byte for byte what the dispatcher wrote
// for the reply as a value: keys, order, escaping and numbers.
TEST(GroupNodesTest, WrittenReplyIsTheValueReplyDumped) {
  std::string many = "proxies:\n";
  // The last form puts an escaped quote into a double-quoted YAML name, so the reply has to escape
  // it again.
  const char* const kNames[] = {"HK {}", "日本 {}", "relay {}", "🇺🇸 {}", "SG {}", "x\\\"{}"};
  for (int i = 0; i < 240; ++i) {
    // The name form is picked at run time, so fmt needs runtime() to skip its compile-time check.
    // The ports pass 65535 at i = 219, where 65700 wraps to 164.
    many += fmt::format("  - {{name: \"{}\", type: t{}, server: s{}, port: {}}}\n",
                        fmt::format(fmt::runtime(kNames[i % 6]), i), i % 5, i, i * 300);
  }
  // Port 65535 is kept and 65536 wraps to 0. In the last but one text JP and HK have two nodes
  // each and US and SG one, so the countries must come out as JP, HK, US, SG.
  const std::string cases[] = {
      // No nodes at all: every part empty.
      "proxies: []\n",
      // Only nodes no country claims, and entries that are not mappings.
      "proxies:\n  - {name: relay, type: ss}\n  - 17\n  - null\n  - {}\n",
      // Escapes in every text written: quotes, backslashes, control
      // characters, DEL, a slash, separators nlohmann keeps as they are.
      "proxies:\n"
      "  - {name: \"HK \\\"1\\\" \\\\ /\", type: \"s\\ts\", server: \"a\\nb\", port: 1}\n"
      "  - {name: \"\\x01\\x1f\\x7f HK\", type: \"\\b\\f\\r\", server: \"\\0\", port: 65535}\n"
      "  - {name: \"\\u2028\\u2029 JP\", type: \"\\e\", server: \"\\\\\\\\\", port: 65536}\n"
      "  - {name: '', type: '', server: '', port: 0}\n",
      // Letters beyond ASCII: accents, CJK, flags, an emoji outside the BMP.
      "proxies:\n  - {name: \"Zürich é\", type: vless, server: ünï.example}\n"
      "  - {name: 🇩🇪 Frankfurt, type: ss}\n  - {name: 台灣 HiNet 😀, type: ss}\n"
      "  - {name: \"\\U0001F1EF\\U0001F1F5\", type: \"\\u00e9\"}\n"
      "  - {name: Москва, type: ss}\n  - {name: 한국 서울, type: ss}\n",
      // Groups of equal size keep their first-seen order.
      "proxies: [{name: JP}, {name: HK}, {name: US}, {name: HK}, {name: JP}, {name: SG}]\n", many};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size() < 400 ? text : text.substr(0, 400));
    const auto expected = grouped_from_tree(text);
    // Unlike the agreement test, every text here must be readable; two equal errors would show
    // nothing about the written reply.
    ASSERT_TRUE(expected) << expected.error();
    const auto got = group_nodes_by_country(text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, written(*expected));
  }
}

TEST(GroupNodesTest, TagsAreLookedThroughWhereverAValueIsRead) {
  // A custom tag does not change what a value is: 8443 stays a number and works as a port, while 7
  // stays a number and so is no name. The standard !!str tag does change it: 8080 becomes a text
  // and the port falls back to 0.
  const char* sub = R"(proxies:
  - {name: !custom "HK-01", type: !custom ss, server: !custom a.example, port: !custom 8443}
  - {name: !custom 7, type: ss, port: !!str 8080}
)";
  auto grouped = grouped_value(sub);
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_EQ(
      (*grouped)["nodesByCountry"]["HK"][0].dump(),
      R"({"name":"HK-01","protocol":"ss","server":"a.example","port":8443,"countryCode":"HK"})");
  EXPECT_EQ((*grouped)["nodesByCountry"]["OTHER"][0]["name"], "Unknown");
  EXPECT_EQ((*grouped)["nodesByCountry"]["OTHER"][0]["port"], 0);
}

}  // namespace
}  // namespace pexora::core
