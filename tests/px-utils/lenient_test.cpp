#include "px/utils/lenient.h"

#include <gtest/gtest.h>

#include <limits>

namespace px {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Lenient, Texts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {" 42 ", 42},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"12.5", 13},
      {"-12.5", -13},
      {"2.4", 2},
      {"1e3", 1000},
      {".5", 1},
      {"5.", 5},
      {"\t\n 9 \r", 9},
      {"\xE3\x80\x80"
       "3"
       "\xC2\xA0",
       3},  // ideographic space and no-break space
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"1e400", kMax},
      {"1e-400", 0},
      {"NaN", 0},
      {"inf", kMax},
      {"-Infinity", kMin},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12abc", std::nullopt},
      {"1,000", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"+-7", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lenient_int_from_value(nlohmann::json(c.text)), c.expected) << '"' << c.text << '"';
  }
}

TEST(Lenient, JsonValues) {
  using J = nlohmann::json;
  EXPECT_EQ(lenient_int_from_value(J(18446744073709551615ULL)), std::nullopt);
  EXPECT_EQ(lenient_int_from_value(J(9223372036854775807LL)), kMax);
  EXPECT_EQ(lenient_int_from_value(J(-5)), -5);
  EXPECT_EQ(lenient_int_from_value(J(3.5)), 4);
  EXPECT_EQ(lenient_int_from_value(J(-2.5)), -3);
  EXPECT_EQ(lenient_int_from_value(J(1e300)), std::nullopt);
  EXPECT_EQ(lenient_int_from_value(J(9223372036854775808.0)), kMax);  // 2^63 exactly: saturates
  EXPECT_EQ(lenient_int_from_value(J(true)), std::nullopt);
  EXPECT_EQ(lenient_int_from_value(J(nullptr)), std::nullopt);
  EXPECT_EQ(lenient_int_from_value(J::array()), std::nullopt);
  EXPECT_EQ(lenient_int_from_value(J::object()), std::nullopt);
  EXPECT_EQ(lenient_int_from_value(nlohmann::ordered_json(" 8 ")), 8);
}

}  // namespace
}  // namespace px
