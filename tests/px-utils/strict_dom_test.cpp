#include "px/utils/strict_dom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "px/utils/strict_json.h"

namespace px::json {
namespace {

// The fast document may refuse more than the strict reader, never less:
// every text it takes, parse_strict takes too.
TEST(StrictDom, AcceptsOnlyWhatTheStrictReaderAccepts) {
  struct Case {
    std::string text;
    bool fast;  // the fast document takes it
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":1}]})", true},
      {" [1, -0, 18446744073709551615, -9223372036854775808, 1.5, \"\\ud83d\\ude00\"]\n", true},
      {"\"\\u0000\"", true},
      {R"({"a":1,"a":2})", false},
      {R"({"o":{"x":1,"y":2,"x":3}})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"{}{}", false},
      {"", false},
      {"[1,]", false},
      {"01", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1e400", false},
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"a\xFF\"", false},
      {"\"\x01\"", false},
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
      {std::string(2000, '[') + std::string(2000, ']'), false},
  };
  for (const Case& c : cases) {
    auto dom = StrictDom::parse(std::string_view(c.text));
    EXPECT_EQ(dom.has_value(), c.fast) << c.text;
    if (dom) {
      EXPECT_TRUE(parse_strict(c.text).has_value()) << c.text;
    }
  }
  // A larger key set goes through the set check.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_TRUE(StrictDom::parse(std::string_view(many + "\"last\":0}")));
  EXPECT_FALSE(StrictDom::parse(std::string_view(many + "\"k7\":0}")));
}

TEST(StrictDom, SaysWhenTheTextIsNotUtf8) {
  DomRefusal why = DomRefusal::Other;
  EXPECT_FALSE(StrictDom::parse(std::string("{\"h\":\"a\xC3\"}"), &why));
  EXPECT_EQ(why, DomRefusal::NotUtf8);
  EXPECT_FALSE(StrictDom::parse(std::string("{\"h\":}"), &why));
  EXPECT_EQ(why, DomRefusal::Other);
}

TEST(StrictDom, OneNamedMapMayRepeatAKey) {
  const std::string text = R"({"proxies":{"A":{"v":1},"B":{"v":2},"A":{"v":3}},"other":1})";
  auto dom = StrictDom::parse(text, nullptr, "proxies");
  ASSERT_TRUE(dom);
  EXPECT_FALSE(StrictDom::parse(text));
  for (const char* refused :
       {R"({"proxies":{"A":{"v":1,"v":2}}})", R"({"proxies":{},"proxies":{}})",
        R"({"x":{"proxies":{"A":1,"A":2}}})"}) {
    EXPECT_FALSE(StrictDom::parse(std::string_view(refused), nullptr, "proxies")) << refused;
  }
}

TEST(StrictDom, ReadsMembersAsTheStrictReadersDo) {
  auto dom = StrictDom::parse(std::string_view(R"([0, 7, -1, 1.0, "7", 18446744073709551615])"));
  ASSERT_TRUE(dom);
  std::vector<std::optional<std::uint64_t>> got;
  const simdjson::dom::array items = dom->root().get_array().value();
  for (auto item : items) got.push_back(dom_unsigned(item));
  EXPECT_EQ(got, (std::vector<std::optional<std::uint64_t>>{0u, 7u, std::nullopt, std::nullopt,
                                                            std::nullopt, 18446744073709551615u}));
  EXPECT_EQ(dom_text(dom->root().at(4)), "7");
  EXPECT_EQ(dom_text(dom->root().at(1)), std::nullopt);
}

// A kept reader for a large reply goes once no read has taken it for
// kSpareIdle; one for small replies stays; a reader taken again is idle from
// its return on.
TEST(StrictDom, IdleLargeReadersGoAndSmallOnesStay) {
  using Clock = std::chrono::steady_clock;
  release_idle_readers(Clock::now() + std::chrono::hours(1));  // no large one left from before
  std::string large = "[";
  while (large.size() < 2 * kKeptSpareCapacity) large += "123456789,";
  large += "0]";
  const auto read_both = [&] {
    // Both at once: two readers, both kept afterwards.
    auto small = StrictDom::parse(std::string_view("[1,2]"));
    auto big = StrictDom::parse(large);
    ASSERT_TRUE(small && big);
    ASSERT_EQ(big->root().get_array().value().size(), (large.size() - 2) / 10 + 1);
  };
  read_both();
  ASSERT_EQ(spare_reader_count(), kSpareParsers);

  const auto first = release_idle_readers(Clock::now());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(spare_reader_count(), kSpareParsers);
  EXPECT_EQ(release_idle_readers(*first - std::chrono::nanoseconds(1)), first);
  EXPECT_EQ(spare_reader_count(), kSpareParsers);

  // Read again before it went: idle from the later return.
  read_both();
  const auto second = release_idle_readers(*first);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first);
  EXPECT_EQ(spare_reader_count(), kSpareParsers);

  EXPECT_EQ(release_idle_readers(*second), std::nullopt);
  EXPECT_EQ(spare_reader_count(), kSpareParsers - 1);
  EXPECT_EQ(release_idle_readers(*second + std::chrono::hours(1)), std::nullopt);
  EXPECT_EQ(spare_reader_count(), kSpareParsers - 1);

  // A read after the release gets a fresh reader.
  read_both();
}

}  // namespace
}  // namespace px::json
