#include "px/utils/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace px::json {
namespace {

std::string nlohmann_text(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(const std::string& s) {
  std::string out = "x";  // appends, never replaces
  append_string(out, s);
  return out.substr(1);
}

TEST(JsonText, StringsAreWrittenAsNlohmannWritesThem) {
  const std::vector<std::string> cases = {
      "",
      "plain host.example.com",
      "quote \" and backslash \\ and slash /",
      std::string("nul \0 inside", 12),
      "\b\f\n\r\t\x01\x1f\x7f",
      "专线 HK 01 🇭🇰",
      "\xC3\xA9t\xC3\xA9",
      "\xFF",  // never a UTF-8 byte
      "ab\x80"
      "cd",                // lone continuation byte
      "\xC0\x80",          // overlong NUL
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "cut \xE4\xB8",  // sequence cut short at the end
      "cut \xE4\xB8 then more \"",
      "\xF0\x9F\x87",
      "mixed \xE4\xB8\x93 \xFF \n end",
  };
  for (const std::string& s : cases) EXPECT_EQ(written(s), nlohmann_text(s)) << nlohmann_text(s);
}

// Every one- and two-byte text and the three-byte texts around each lead
// byte's limits, so no escape or validity rule is missed.
TEST(JsonText, ShortTextsAgreeExhaustively) {
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    ASSERT_EQ(written(one), nlohmann_text(one)) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      ASSERT_EQ(written(two), nlohmann_text(two)) << a << " " << b;
    }
  }
  for (int lead : {0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4}) {
    for (int b = 0x70; b < 0xD0; ++b) {
      for (int c : {0x20, 0x7F, 0x80, 0xBF, 0xC0}) {
        std::string three{static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)};
        ASSERT_EQ(written(three), nlohmann_text(three)) << lead << " " << b << " " << c;
        three += '\x80';
        ASSERT_EQ(written(three), nlohmann_text(three)) << lead << " " << b << " " << c;
      }
    }
  }
}

TEST(JsonText, UnsignedNumbers) {
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1234567890},
                          std::numeric_limits<std::uint64_t>::max()}) {
    std::string out;
    append_unsigned(out, v);
    EXPECT_EQ(out, nlohmann::json(v).dump());
  }
}

}  // namespace
}  // namespace px::json
