/*
 * Reads a signed 64-bit integer from loosely written text or from a JSON value, giving nullopt
 * when there is no usable number. Text is trimmed, tried as an exact integer, then as a float that
 * is rounded. JSON strings take that same path, while JSON numbers are converted by their stored
 * type. The two differ on overflow: numeric text saturates, but a JSON number beyond the range
 * gives nullopt.
 */
#include "px/utils/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "px/utils/text.h"

namespace px {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// 2^63 is exact as a double, whereas kMax is not and would round up to it. Comparing against this
// value keeps the cast in round_saturating within range.
constexpr double kTwo63 = 9223372036854775808.0;

// Rounds half away from zero and saturates at the signed 64-bit bounds.
std::int64_t round_saturating(double d) {
  // NaN fails both bound checks below and casting it is undefined, so it is settled first; the
  // text "nan" therefore reads as 0.
  if (std::isnan(d)) return 0;
  double r = std::round(d);
  if (r >= kTwo63) return kMax;
  if (r <= -kTwo63) return kMin;
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> read_integer(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking the digits apart from the sign rejects "+-5", which from_chars would accept as -5
  // once the plus is dropped.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (s[0] == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // An integer too large for 64 bits also ends here. The caller then tries read_float, so
  // "9223372036854775808" comes out as kMax.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Decimal float syntax: sign, digits with an optional point (digits on at
// least one side), optional exponent; or inf, infinity, nan.
std::optional<double> read_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but not "." or "e5".
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars reads this syntax without regard to the locale.
  double magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the exponent's sign tells which.
    std::size_t e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

template <typename J>
std::optional<std::int64_t> from_value(const J& v) {
  switch (v.type()) {
    case J::value_t::number_unsigned: {
      auto n = v.template get<std::uint64_t>();
      // Must come before the cast, which would turn larger values negative.
      if (n > static_cast<std::uint64_t>(kMax)) return std::nullopt;
      return static_cast<std::int64_t>(n);
    }
    case J::value_t::number_integer:
      return v.template get<std::int64_t>();
    case J::value_t::number_float: {
      double d = v.template get<double>();
      // Exactly 2^63 passes this test and is then clamped to kMax; infinities and NaN, which the
      // text path converts, are refused here.
      if (!std::isfinite(d) || std::fabs(d) > kTwo63) return std::nullopt;
      return round_saturating(d);
    }
    case J::value_t::string:
      return lenient_int_from_text(v.template get_ref<const std::string&>());
    // Null, booleans, arrays and objects are not coerced: true does not become 1.
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> lenient_int_from_text(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.empty()) return std::nullopt;
  // Integers go first because a double is exact only up to 2^53: "9007199254740993" would lose its
  // last digit as a float. "2.5" fails here and rounds to 3 below.
  if (auto i = read_integer(s)) return i;
  if (auto d = read_float(s)) return round_saturating(*d);
  return std::nullopt;
}

std::optional<std::int64_t> lenient_int_from_value(const nlohmann::json& value) {
  return from_value(value);
}

std::optional<std::int64_t> lenient_int_from_value(const nlohmann::ordered_json& value) {
  return from_value(value);
}

}  // namespace px
