// The answer parser of the echo services, over every form they answer in.
#include "diagnostics/ip_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pexora::diagnostics {
namespace {

// An empty `expected` means the parser has to refuse the body. The answer is compared as one
// value, so a row also fails when an unrelated field gets filled.
struct ParseCase {
  std::string body;
  std::optional<IpInfo> expected;
};

// Leaves every field but the address at its default, for forms that carry nothing else.
IpInfo ip_only(std::string ip) {
  IpInfo info;
  info.ip = std::move(ip);
  return info;
}

TEST(ParseIpResponseTest, EveryAnswerFormOfTheProviders) {
  const std::vector<ParseCase> cases = {
      // JSONP
      {R"(QZOutputJson={"s":"o","t":1,"ip":"1.2.3.4","pos":"x"};)", ip_only("1.2.3.4")},
      {R"(QZOutputJson={"ip":"1.2.3.4")", std::nullopt},
      {R"(QZOutputJson={"ip":"not checked"})", ip_only("not checked")},
      // origin
      {R"({"origin":"5.6.7.8, 9.9.9.9"})", ip_only("5.6.7.8")},
      {R"({"origin":"word","ip":"4.4.4.4"})", ip_only("4.4.4.4")},
      // query
      {R"({"query":"8.8.4.4","country":"United States","countryCode":"US","city":"Ashburn","isp":"Google"})",
       IpInfo{"8.8.4.4", "United States", "US", "Ashburn", "Google"}},
      {R"({"query":5,"ip":"1.1.1.1"})", std::nullopt},
      // org
      {R"({"ip":"1.0.0.1","country":"AU","city":"Sydney","org":"AS13335"})",
       IpInfo{"1.0.0.1", "AU", "AU", "Sydney", "AS13335"}},
      // generic, with and without the inner isp
      {R"({"ip":"2.2.2.2","country_code":"FR","connection":{"isp":"inner"},"isp":"outer"})",
       IpInfo{"2.2.2.2", std::nullopt, "FR", std::nullopt, "inner"}},
      {R"({"ip":"2.2.2.2","connection":{},"isp":"outer","org":"ignored"})",
       IpInfo{"2.2.2.2", std::nullopt, std::nullopt, std::nullopt, "outer"}},
      {R"({"ip":"word"})", ip_only("word")},
      {R"({"ip":5})", std::nullopt},
      {"{}", std::nullopt},
      {"42", std::nullopt},
      // plain text
      {" 203.0.113.9 \r\n", ip_only("203.0.113.9")},
      {"2001:db8::1\n", ip_only("2001:db8::1")},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"当前 IP：1.2.3.4  来自于：中国", std::nullopt},  // no blank after the colon
      {"当前 IP 6.7.8.9, 来自于：中国", ip_only("6.7.8.9")},
      {"当前 IP 无", std::nullopt},
  };
  // The body is printed with a failure because it is the only thing that identifies the row.
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_ip_response(c.body), c.expected) << c.body;
  }
}

// Compares the exact text, since parsing it back would hide both a changed key order and an unset
// field that was left out instead of written as null.
TEST(ParseIpResponseTest, JsonFormWritesEveryKeyInOrder) {
  EXPECT_EQ(write_ip_info_json(ip_only("1.2.3.4")),
            R"({"ip":"1.2.3.4","country":null,"countryCode":null,"city":null,"isp":null})");
}

}  // namespace
}  // namespace pexora::diagnostics
