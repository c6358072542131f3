// The reading of the controller's rule list: both readers, their agreement
// and the size bound.
#include "core/api/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace pexora::core::api {
namespace {

// --- Reading the core's reply ------------------------------------------------

TEST(RulesResponseTest, ReadsRulesAndTheirOptionalSize) {
  // The three rules cover a size that is a number, null and absent. -1 is valid because the size
  // is signed, and unknown keys are ignored both in a rule and beside the list.
  auto parsed = parse_rules_response(R"({"rules":[
      {"type":"DOMAIN","payload":"a.com","proxy":"P","size":-1,"extra":true},
      {"type":"MATCH","payload":"","proxy":"DIRECT","size":null},
      {"type":"GEOIP","payload":"CN","proxy":"DIRECT"}],"other":1})");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->rules.size(), 3U);
  EXPECT_EQ(parsed->rules[0], (Rule{"DOMAIN", "a.com", "P", -1}));
  EXPECT_EQ(parsed->rules[1], (Rule{"MATCH", "", "DIRECT", std::nullopt}));
  EXPECT_EQ(parsed->rules[2].size, std::nullopt);
  // Writing does not mirror the input: a rule without a size is written with "size":null, so the
  // key is there for each of the two rules written here.
  EXPECT_EQ(to_json(parsed->rules[1]).dump(),
            R"({"type":"MATCH","payload":"","proxy":"DIRECT","size":null})");
  EXPECT_EQ(to_json(parsed->rules[0]).dump(),
            R"({"type":"DOMAIN","payload":"a.com","proxy":"P","size":-1})");
}

TEST(RulesResponseTest, RefusesWholeRepliesWithOneBadPart) {
  // One bad rule refuses the whole reply, even after a good one, as in the fifth text. The size
  // must fit 32 signed bits: 2147483648 and -2147483649 each lie one step outside. A fraction or a
  // quoted number is refused as well.
  const char* cases[] = {
      R"({"rules":null})",
      R"({})",
      R"({"message":"Unauthorized"})",
      R"({"rules":[{"type":"DOMAIN","proxy":"P"}]})",
      R"({"rules":[{"type":"DOMAIN","payload":"a","proxy":"P"},{"type":1,"payload":"a","proxy":"P"}]})",
      R"({"rules":[{"type":"DOMAIN","payload":"a","proxy":"P","size":"3"}]})",
      R"({"rules":[{"type":"DOMAIN","payload":"a","proxy":"P","size":1.5}]})",
      R"({"rules":[{"type":"DOMAIN","payload":"a","proxy":"P","size":2147483648}]})",
      R"({"rules":[{"type":"DOMAIN","payload":"a","proxy":"P","size":-2147483649}]})",
      R"({"rules":[{"type":"A","type":"B","payload":"a","proxy":"P"}]})",
      R"({"rules":[]} x)",
      R"([])",
  };
  for (const char* body : cases) {
    EXPECT_FALSE(parse_rules_response(body)) << body;
  }
  // The largest 32-bit value itself still passes, which fixes the bound exactly.
  EXPECT_TRUE(parse_rules_response(
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":2147483647}]})"));
}

TEST(RulesResponseTest, FastAndTreeReadersAgreeOnEveryReply) {
  // Builds 2000 numbered rules, each followed by a comma, and closes with a Match rule without
  // one, so the list is valid JSON with 2001 entries. Doubled braces are fmt's escape for single
  // ones.
  const std::string big = [] {
    std::string body = R"({"rules":[)";
    for (int i = 0; i < 2000; ++i) {
      body += fmt::format(
          R"({{"type":"DomainSuffix","payload":"site{}.example","proxy":"P","size":-1}},)", i);
    }
    return body + R"({"type":"Match","payload":"","proxy":"DIRECT"}]})";
  }();
  // Texts for both readers: key order, escaped keys, nested extras and number edges, then
  // malformed, cut-off and deeply nested replies. A new rule for reading belongs here too, because
  // the two readers have to change together.
  const std::string cases[] = {
      big,
      R"({"rules":[]})",
      R"( {"rules":[{"type":"D","payload":"a","proxy":"P","size":2147483647}]} )",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":-2147483648}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":null,"extra":{"x":[1,{"y":2}]}}]})",
      R"({"rules":[{"proxy":"P","payload":"\u00e9\ud83d\ude00","type":"D\n"}]})",
      R"({"rul\u0065s":[{"type":"D","payload":"a","proxy":"P"}]})",
      R"({"other":[1,2],"rules":[{"type":"D","payload":"a","proxy":"P"}],"more":null})",
      // refused
      R"({"rules":null})",
      R"({"rules":{}})",
      R"({})",
      R"([])",
      R"({"rules":[7]})",
      R"({"rules":[{"type":"D","payload":"a"}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":null}]})",
      R"({"rules":[{"type":1,"payload":"a","proxy":"P"}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":"3"}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":1.0}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":2147483648}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":-2147483649}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":18446744073709551615}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","size":true}]})",
      R"({"rules":[{"type":"A","type":"B","payload":"a","proxy":"P"}]})",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","x":1,"x":2}]})",
      R"({"rules":[],"rules":[]})",
      R"({"rules":[]} x)",
      R"({"rules":[{"type":"D","payload":"a","proxy":"P","n":123456789012345678901234}]})",
      "\xEF\xBB\xBF{\"rules\":[]}",
      "{\"rules\":[{\"type\":\"D\",\"payload\":\"bad\xFF\",\"proxy\":\"P\"}]}",
      big.substr(0, big.size() - 1),
      std::string(R"({"rules":[)") + std::string(200, '[') + std::string(200, ']') + "]}",
      "",
  };
  for (const std::string& body : cases) {
    // Cut to 120 bytes so that a failure on the large reply does not flood the output.
    SCOPED_TRACE(body.substr(0, 120));
    const auto tree = detail::parse_rules_with_tree(body);
    // Comparing the two results covers the rules on success and the error text on failure, so both
    // readers must also word their refusals alike.
    EXPECT_EQ(parse_rules_response(body), tree);
  }
  auto read = parse_rules_response(big);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->rules.size(), 2001U);
  // Numbering starts at 0, so index 1999 is the last generated rule and 2000 the closing Match.
  EXPECT_EQ(read->rules[1999], (Rule{"DomainSuffix", "site1999.example", "P", -1}));
  EXPECT_EQ(read->rules[2000], (Rule{"Match", "", "DIRECT", std::nullopt}));
  // Too large a reply is refused before either reader looks at it.
  const std::string huge = R"({"rules":[)" + std::string(kMaxRulesResponseBytes, ' ') + "]}";
  EXPECT_EQ(parse_rules_response(huge).error(),
            fmt::format("reply is larger than {} bytes", kMaxRulesResponseBytes));
}

}  // namespace
}  // namespace pexora::core::api
