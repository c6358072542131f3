/*
 * Feeds Base64 texts through the TXT record parser and checks both the configuration that comes
 * out and the warnings logged on the way. The fixture captures the parser's log target, so a test
 * can also show that an input passes without any warning. Further tests cover the stored JSON
 * form, which is written and read back, the custom-domain block and the filter for usable items.
 * The TXT form and the stored form differ in key names and in how strictly flags are read, so
 * their tests are not interchangeable.
 */
#include "px/api/gateway/txt_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px/api/runtime.h"
#include "px/utils/base64.h"
#include "support/log_lines.h"

namespace {

using px::api::gateway::CustDomain;
using px::api::gateway::decode_txt_record;
using px::api::gateway::GatewayCustDomain;
using px::api::gateway::GatewayCustDomainItem;
using px::api::gateway::parse_txt_gateway_record;
using px::api::gateway::read_txt_gateway_config;
using px::api::gateway::TxtCustDomainItem;
using px::api::gateway::TxtGatewayConfig;
using px::api::gateway::TxtRecord;
using px::api::gateway::write_txt_gateway_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Must equal the target the parser logs under. With another value nothing would be captured, and
// the checks for an empty log would pass without meaning anything.
constexpr std::string_view log_target = "px_api::gateway::txt_config";

std::string b64(std::string_view json) {
  return px::base64_encode(json);
}

// Runs the parser with its log lines captured. TearDown replaces the logger so that later tests do
// not write into this sink.
class TxtRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = pexora::test_support::capture_log_lines(std::string(log_target)); }
  void TearDown() override { px::log::replace({}); }

  // The outer list holds records and each record holds its character-strings: {{a, b}} is one
  // record in two pieces, {{a}, {b}} is two records. The label turns up in each warning.
  TxtGatewayConfig parse(std::vector<TxtRecord> records) {
    return parse_txt_gateway_record(records, "UDP-Test");
  }
  std::vector<std::string> lines() const { return log_->lines(); }

  std::shared_ptr<pexora::test_support::LineCaptureSink> log_;
};

// The second item has a false status, so a correct reading yields one custom domain and two
// gateway addresses.
const std::string full_document =
    R"({"cust_domain":[{"status":true,"ip_domain":"ip.example","domain":"https://api.example","open_not_safe":true},)"
    R"({"status":false,"ip_domain":"x","domain":"https://off.example"}],)"
    R"("platform_gateway_url":["https://gw1.example","https://gw2.example"]})";

TEST_F(TxtRecordsTest, ADocumentSplitOverCharacterStringsAtAnyByteReadsAsTheWhole) {
  const std::string text = b64(full_document);
  const TxtGatewayConfig whole = parse({{text}});
  ASSERT_EQ(whole.cust_domains.size(), 1u);
  EXPECT_EQ(whole.cust_domains[0], (CustDomain{true, "ip.example", "https://api.example", true}));
  EXPECT_THAT(whole.platform_gateway_urls,
              ElementsAre("https://gw1.example", "https://gw2.example"));
  // The cuts at 0 and at the full size leave one piece empty. Most others fall inside a
  // four-character Base64 group, so pieces have to be joined before decoding.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(parse({{text.substr(0, cut), text.substr(cut)}}), whole) << cut;
  }
  EXPECT_EQ(parse({{text.substr(0, 5), text.substr(5, 7), text.substr(12)}}), whole);
  // Covers all the readings above, so no cut may cause even a warning.
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(TxtRecordsTest, WhiteSpaceAroundTheTextIsTrimmedButNotInside) {
  const std::string text = b64(R"({"platform_gateway_url":["https://gw.example"]})");
  EXPECT_THAT(parse({{" \t" + text + "\r\n"}}).platform_gateway_urls,
              ElementsAre("https://gw.example"));
  // U+3000 (ideographic space) is white space too.
  EXPECT_THAT(parse({{"\xE3\x80\x80" + text + "\xE3\x80\x80"}}).platform_gateway_urls,
              ElementsAre("https://gw.example"));

  // The newline goes in after eight characters, two whole Base64 groups, so the groups stay intact
  // and only the white space itself can be the cause of the error.
  const auto broken = decode_txt_record(text.substr(0, 8) + "\n" + text.substr(8));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), px::ErrorCode::E5001);
  EXPECT_THAT(broken.error().text(), StartsWith("invalid base64: "));

  std::string unpadded = b64(R"({"a":1})");  // 8 bytes: one "=" of padding
  ASSERT_TRUE(unpadded.ends_with("="));
  while (unpadded.ends_with("=")) unpadded.pop_back();
  // Padding is required: a text without it is refused rather than completed.
  const auto no_padding = decode_txt_record(unpadded);
  ASSERT_FALSE(no_padding);
  EXPECT_THAT(no_padding.error().text(), StartsWith("invalid base64: "));
}

TEST_F(TxtRecordsTest, BadRecordsAreSkippedWithTheirWarningWhileTheOthersCount) {
  const std::string good = b64(R"({"platform_gateway_url":["https://gw.example"]})");
  // Eight bad records come before one good one. The order counts, because logged[i] below is the
  // warning of record i, and the good record adds no line.
  const TxtGatewayConfig config = parse({
      {"\xFF\xFE"},                                     // not UTF-8
      {"not base64!"},                                  // not Base64
      {b64("\xC3\x28")},                                // Base64 of bytes that are not UTF-8
      {b64(R"({"platform_gateway_url":null})")},        // null for a list
      {b64(R"({"cust_domain":[{"status":1}]})")},       // a number for a flag
      {b64(R"({"cust_domain":[],"cust_domain":[]})")},  // a listed key twice
      {b64(R"([{"status":1,"domain":"d","ip_domain":"i"}])")},  // bare array, number flag
      {b64("{")},                                               // not JSON
      {good},
  });
  EXPECT_THAT(config.platform_gateway_urls, ElementsAre("https://gw.example"));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 8u);
  // The first record fails before Base64 is tried and gets a message of its own. The third decodes
  // well and only then turns out not to be UTF-8, so it is reported as a parse failure.
  EXPECT_THAT(logged[0], StartsWith("WARN [Gateway TXT] UDP-Test invalid UTF-8: "));
  EXPECT_THAT(logged[1], StartsWith("WARN [Gateway TXT] UDP-Test parse failed: "));
  EXPECT_THAT(logged[1], HasSubstr("invalid base64: "));
  EXPECT_THAT(logged[2], HasSubstr("invalid UTF-8: "));
  // An object that is no record is then read as a bare array of items; that
  // second reading's message is the one reported.
  EXPECT_THAT(logged[3], HasSubstr("invalid type: map, expected a sequence"));
  EXPECT_THAT(logged[4], HasSubstr("invalid type: map, expected a sequence"));
  // A repeated key keeps its own message; here the array reading does not replace it.
  EXPECT_THAT(logged[5], HasSubstr("duplicate field `cust_domain`"));
  EXPECT_THAT(logged[6], HasSubstr("invalid type: integer `1`, expected a boolean"));
  EXPECT_THAT(logged[7], HasSubstr(" at line 1 column "));
  // Starts at 1 because record 0 never reaches the parsing step and has another prefix.
  for (std::size_t i = 1; i < logged.size(); ++i) {
    EXPECT_THAT(logged[i], StartsWith("WARN [Gateway TXT] UDP-Test parse failed: ")) << i;
  }
}

// The blank entry is empty after trimming and disappears, while the other loses its spaces and
// line break. Trimming here works on the decoded JSON strings, not on the record text.
TEST_F(TxtRecordsTest, GatewayAddressesAreTrimmedAndBlankOnesDropped) {
  const TxtGatewayConfig config =
      parse({{b64(R"({"platform_gateway_url":["  https://gw.example \n","   "]})")}});
  EXPECT_THAT(config.platform_gateway_urls, ElementsAre("https://gw.example"));
  EXPECT_THAT(config.cust_domains, IsEmpty());
}

TEST_F(TxtRecordsTest, ShapesAcceptedForADocument) {
  // The nesting tells the array forms apart. A bare array holds item objects directly, while a
  // record in array form holds the list of items first and the list of addresses second. An item
  // in array form lists status, ip_domain and domain; a missing fourth field leaves open_not_safe
  // false.
  struct Case {
    std::string json;
    std::vector<CustDomain> domains;
    std::vector<std::string> gateways;
  } cases[] = {
      // A bare array of items.
      {R"([{"status":true,"domain":"https://a.example","ip_domain":"ip.a"}])",
       {{true, "ip.a", "https://a.example", false}},
       {}},
      // Array form of the record and of an item; trailing fields left out.
      {R"([[[true,"ip.b","https://b.example"]],["https://gw.example"]])",
       {{true, "ip.b", "https://b.example", false}},
       {"https://gw.example"}},
      {R"([[[true,"ip.c"]]])", {}, {}},  // no domain: not usable
      // Unknown keys with nested values are skipped.
      {R"({"extra":{"x":[1,{"y":2}]},"more":[[]],"platform_gateway_url":["g"]})", {}, {"g"}},
      // Unusable items vanish silently.
      {R"({"cust_domain":[{"status":false,"domain":"d","ip_domain":"i"},)"
       R"({"status":true,"domain":"","ip_domain":"i"},{"status":true,"domain":"d","ip_domain":""}]})",
       {},
       {}},
      {"{}", {}, {}},
  };
  for (const Case& c : cases) {
    const TxtGatewayConfig config = parse({{b64(c.json)}});
    EXPECT_EQ(config.cust_domains, c.domains) << c.json;
    EXPECT_EQ(config.platform_gateway_urls, c.gateways) << c.json;
  }
  // None of these shapes is worth a warning, not even those whose items are all dropped.
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(TxtRecordsTest, RecordsKeepTheirOrderAndDuplicatesStay) {
  const std::string a =
      b64(R"({"platform_gateway_url":["https://same.example","https://a.example"]})");
  const std::string b = b64(R"({"platform_gateway_url":["https://same.example"]})");
  // Results are appended record by record, 2 + 1 = 3 addresses, with the repeated one kept in both
  // places.
  EXPECT_THAT(parse({{a}, {b}}).platform_gateway_urls,
              ElementsAre("https://same.example", "https://a.example", "https://same.example"));
}

TEST(TxtGatewayConfigStoredForm, WritesCompactJsonInKeyOrderAndReadsItBack) {
  const TxtGatewayConfig config{{{true, "ip.example", "https://api.example", false}},
                                {"https://gw.example"}};
  const auto text = write_txt_gateway_config(config);
  ASSERT_TRUE(text);
  // Compared as text, so key order, the lack of spaces and the written-out false flag are all
  // fixed. The list keys are plural here, unlike those of the TXT document.
  EXPECT_EQ(
      *text,
      R"({"cust_domains":[{"status":true,"ip_domain":"ip.example","domain":"https://api.example","open_not_safe":false}],"platform_gateway_urls":["https://gw.example"]})");
  const auto back = read_txt_gateway_config(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
  // An empty configuration still writes both lists. Leaving them out would give a text the reader
  // refuses, since it requires both keys.
  EXPECT_EQ(write_txt_gateway_config(TxtGatewayConfig{}).value(),
            R"({"cust_domains":[],"platform_gateway_urls":[]})");
}

TEST(TxtGatewayConfigStoredForm, BothKeysAreRequiredAndFlagsReadLeniently) {
  EXPECT_FALSE(read_txt_gateway_config(R"({"cust_domains":[]})"));
  EXPECT_FALSE(read_txt_gateway_config(R"({"platform_gateway_urls":[]})"));
  EXPECT_FALSE(read_txt_gateway_config("not json"));
  EXPECT_FALSE(read_txt_gateway_config(R"({"cust_domains":[],"platform_gateway_urls":null})"));
  // Flags take other types here: "yes" reads as true and 0.4 as false. In a TXT document a number
  // for a flag makes the whole record fail.
  const auto lenient = read_txt_gateway_config(
      R"({"cust_domains":[{"status":"yes","ip_domain":"i","domain":"d","open_not_safe":0.4}],"platform_gateway_urls":[]})");
  ASSERT_TRUE(lenient) << lenient.error();
  ASSERT_EQ(lenient->cust_domains.size(), 1u);
  EXPECT_TRUE(lenient->cust_domains[0].status);
  EXPECT_FALSE(lenient->cust_domains[0].open_not_safe);
}

TEST(GatewayCustDomainBlock, ReadsObjectAndArrayFormsStrictly) {
  using Json = nlohmann::ordered_json;
  // The first item is an object, the second an array with ip_domain in front. The unknown key x is
  // ignored and the absent open_not_safe becomes false.
  const auto block = px::api::gateway::gateway_cust_domain_from_json(Json::parse(
      R"({"status":true,"domains":[{"ip_domain":"i","domain":"https://d"},["i2","https://d2"]],"x":1})"));
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(*block, (GatewayCustDomain{true,
                                       {GatewayCustDomainItem{"i", "https://d"},
                                        GatewayCustDomainItem{"i2", "https://d2"}},
                                       false}));
  // Writing uses the object form for both items, so the array form does not survive a round trip.
  EXPECT_EQ(
      px::api::gateway::gateway_cust_domain_to_json(*block).dump(),
      R"({"status":true,"domains":[{"ip_domain":"i","domain":"https://d"},{"ip_domain":"i2","domain":"https://d2"}],"open_not_safe":false})");
  const auto defaults = px::api::gateway::gateway_cust_domain_from_json(Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, GatewayCustDomain{});
  const auto wrong =
      px::api::gateway::gateway_cust_domain_from_json(Json::parse(R"({"status":1})"));
  ASSERT_FALSE(wrong);
  // Flags are strict in this block: 1 is not taken for true, unlike in the stored form.
  EXPECT_EQ(wrong.error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_FALSE(px::api::gateway::gateway_cust_domain_from_json(Json::parse(R"("text")")));
}

TEST(TxtItems, OnlyUsableItemsBecomeCustomDomains) {
  // The second item falls out for its false status. The third stays although its ip_domain is one
  // space, because the filter does not trim: only a truly empty value would count as missing.
  const std::vector<TxtCustDomainItem> items{{true, "ip", "https://d", true},
                                             {false, "ip", "https://d", false},
                                             {true, " ", "https://d", false}};
  EXPECT_THAT(px::api::gateway::txt_items_to_cust_domains(items),
              ElementsAre(CustDomain{true, "ip", "https://d", true},
                          CustDomain{true, " ", "https://d", false}));
}

// This binary installs no runtime record.
TEST(ApiRuntimeRecordDeathTest, StopsWithItsMessageWhenNotInstalled) {
  // The threadsafe style runs the binary again for the child process instead of continuing from a
  // plain fork, so threads of the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(static_cast<void>(px::api::api_runtime()),
               "ApiRuntime not initialized — call init_api_runtime\\(\\) first");
}

}  // namespace
