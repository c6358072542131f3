/*
 * Feeds literal JSON texts to the strict reader and compares either the parsed tree, often through
 * its compact dump, or the exact error text with its line and column. A successful parse must keep
 * member order and number kinds; a refusal must say what was wrong and where, without quoting the
 * input. value_place is checked beside it: given a text and a JSON pointer, it finds where that
 * value begins. The tests share no state and can run in any order.
 */
#include "px/utils/strict_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace px::json {
namespace {

TEST(StrictJson, KeepsMemberOrderAndNumberKinds) {
  auto doc = parse_strict(R"( {"z": 1, "a": -2, "m": 1.0, "big": 18446744073709551615,
                              "e": 1e2, "s": "x\u00e9", "n": null, "l": [true, {}]} )");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "big", "e", "s", "n", "l"}));
  EXPECT_TRUE((*doc)["z"].is_number_unsigned());
  // nlohmann's is_number_integer is also true for unsigned values, so the second half is needed to
  // show that -2 was stored as signed.
  EXPECT_TRUE((*doc)["a"].is_number_integer() && !(*doc)["a"].is_number_unsigned());
  EXPECT_EQ((*doc)["a"].get<std::int64_t>(), -2);
  // A fraction or an exponent makes a number floating even when its value is whole: 1.0 stays 1.0
  // in the dump and 1e2 comes out as 100.0.
  EXPECT_TRUE((*doc)["m"].is_number_float());
  EXPECT_TRUE((*doc)["e"].is_number_float());
  EXPECT_EQ((*doc)["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((*doc)["s"], "x\xC3\xA9");
  EXPECT_EQ(doc->dump(),
            "{\"z\":1,\"a\":-2,\"m\":1.0,\"big\":18446744073709551615,\"e\":100.0,"
            "\"s\":\"x\xC3\xA9\",\"n\":null,\"l\":[true,{}]}");
}

TEST(StrictJson, AcceptsScalarsAndNestedContainers) {
  struct Case {
    std::string text;
    std::string compact;
  };
  // The last case is the smallest signed 64-bit integer, which has to come back digit for digit
  // instead of turning into a floating value.
  const std::vector<Case> cases = {
      {"0", "0"},
      {" \"a\"\n", "\"a\""},
      {"[[1,[2]],{\"k\":{\"k\":[]}}]", "[[1,[2]],{\"k\":{\"k\":[]}}]"},
      {"{\"a\":1,\"b\":{\"a\":2}}", "{\"a\":1,\"b\":{\"a\":2}}"},  // same key in another object
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().to_string();
    EXPECT_EQ(doc->dump(), c.compact) << c.text;
  }
}

TEST(StrictJson, RefusesWithPlainMessageAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of input at line 1 column 1"},
      {"  ", "unexpected end of input at line 1 column 3"},
      {"{\"a\":1,\n \"a\":2}", "duplicate field `a` at line 2 column 4"},
      {"{\"outer\":{\"x\":1,\"x\":1}}", "duplicate field `x` at line 1 column 19"},
      {"[1,]", "expected a value, found ']' at line 1 column 4"},
      {"{\"a\" 1}", "expected ':', found a number at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}', found a string at line 1 column 10"},
      {"[1 2]", "expected ',' or ']', found a number at line 1 column 4"},
      {"{1:2}", "expected an object key (a string), found a number at line 1 column 2"},
      {"{} x", "invalid literal at line 1 column 4"},
      {"{} []", "unexpected content after the document at line 1 column 4"},
      {"[\n  tru\n]", "invalid literal at line 2 column 6"},
      {"\"a\xFF\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"line\nbreak\"",
       "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 1 "
       "column 6"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[18446744073709551616]", "integer out of range at line 1 column 21"},
      {"-18446744073709551616", "integer out of range at line 1 column 21"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1"},
      {"{\"a\":1", "unexpected end of input at line 1 column 7"},
      {"// c\n{}", "invalid literal at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().to_string(), c.error) << c.text;
  }
}

TEST(StrictJson, ValuesArePlacedWhereTheyBegin) {
  using Pointer = nlohmann::ordered_json::json_pointer;
  const std::string text =
      "{\"a\": 12, \"b\":[true ,\n  \"x\\\"y\", {\"c\" :\t-1.5e3}, []],\n"
      " \"d\": {}, \"e\": null, \"a/b\": [7]  ,\"~\":\"t\"}";
  struct Case {
    const char* pointer;
    std::optional<std::pair<std::size_t, std::size_t>> place;
  };
  // In a JSON pointer "~1" stands for "/" and "~0" for "~", so /a~1b/0 is the first item under the
  // key "a/b". The last three have no place: an index past the four items, an absent key, and a
  // step into a number.
  const Case cases[] = {
      {"", {{1, 1}}},         {"/a", {{1, 7}}},      {"/b", {{1, 15}}},      {"/b/0", {{1, 16}}},
      {"/b/1", {{2, 3}}},     {"/b/2", {{2, 11}}},   {"/b/2/c", {{2, 18}}},  {"/b/3", {{2, 27}}},
      {"/d", {{3, 7}}},       {"/e", {{3, 16}}},     {"/a~1b/0", {{3, 30}}}, {"/~0", {{3, 39}}},
      {"/b/4", std::nullopt}, {"/zz", std::nullopt}, {"/a/0", std::nullopt},
  };
  ASSERT_TRUE(parse_strict(text).has_value());
  for (const Case& c : cases) {
    const auto place = value_place(text, Pointer(c.pointer));
    ASSERT_EQ(place.has_value(), c.place.has_value()) << c.pointer;
    if (!place) continue;
    EXPECT_EQ(std::make_pair(place->line, place->column), *c.place) << c.pointer;
  }
  // The root value begins after leading white space: the bracket is the second character of the
  // second line.
  EXPECT_EQ(value_place("  \n [1]", Pointer("")).value().column, 2u);
}

TEST(StrictJson, ErrorsDoNotEchoTheInput) {
  // The string is never closed, so a message that quoted the token at fault would show its
  // content. The message is compared whole to rule that out.
  auto doc = parse_strict(R"({"token": "s3cret)");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "invalid string: missing closing quote");
  auto literal = parse_strict("[s3cret]");
  ASSERT_FALSE(literal.has_value());
  EXPECT_EQ(literal.error().to_string().find("s3cret"), std::string::npos);
}

TEST(StrictJson, LimitsNesting) {
  // Builds depth opening brackets and as many closing ones, so the text is well formed and only
  // its depth can be refused. With 129 the limit is passed at the 129th bracket, hence column 129.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nested(128)).has_value());
  auto deep = parse_strict(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "nesting deeper than 128 levels at line 1 column 129");
  // Objects count toward the depth as arrays do: with a limit of 2, the third opening brace, at
  // column 11, is the one refused.
  auto objects = parse_strict(R"({"a":{"b":{}}})", 2);
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().to_string(), "nesting deeper than 2 levels at line 1 column 11");
  EXPECT_FALSE(parse_strict(std::string(100000, '[')).has_value());
}

TEST(StrictJson, ManyMembersStayFast) {
  std::string text = "{";
  // The comma goes before each member but the first, because the strict reader takes no trailing
  // comma. All 100000 keys differ, so a duplicate check that compared each key with all earlier
  // ones would need about 5 billion comparisons.
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  text += "}";
  auto doc = parse_strict(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->size(), 100000u);
  EXPECT_EQ(doc->begin().key(), "0");
}

TEST(StrictJson, OneNamedMapMayRepeatAKeyAndTheLaterEntryWins) {
  auto doc = parse_strict_later_wins_in(
      R"({"proxies":{"A":{"v":1},"B":{"v":2},"A":{"v":3}},"other":1})", "proxies");
  ASSERT_TRUE(doc) << doc.error().to_string();
  // The repeated "A" replaces the value but keeps the place of its first appearance, so it is
  // still written before "B".
  EXPECT_EQ(doc->dump(), R"({"proxies":{"A":{"v":3},"B":{"v":2}},"other":1})");
  // Everywhere else a repeated key is refused as before.
  for (const char* text : {R"({"proxies":{"A":{"v":1,"v":2}}})", R"({"proxies":{},"proxies":{}})",
                           R"({"x":{"proxies":{"A":1,"A":2}}})"}) {
    // The exception covers the direct keys of the top-level map only: not keys inside one of its
    // entries, not the map's own name given twice, and not a map of the same name deeper down.
    auto refused = parse_strict_later_wins_in(text, "proxies");
    ASSERT_FALSE(refused) << text;
    EXPECT_TRUE(refused.error().message.starts_with("duplicate field")) << refused.error().message;
  }
}

}  // namespace
}  // namespace px::json
