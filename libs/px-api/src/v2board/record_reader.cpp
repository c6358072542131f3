/*
 * Converts single JSON values into the C++ types that record fields hold, and JSON text into
 * values and back. The lenient readers answer unusable input with zero, false or nothing, while
 * the strict ones return an error text in std::expected, so a field table picks the tolerance of a
 * field by naming one of these functions in member_rule. The integer readers with a strict range
 * rest on json_i64, and text read as a float goes through float_text. No state is kept between
 * calls.
 */
#include "px/api/v2board/record_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "px/utils/lenient.h"

namespace px::api::records {
namespace {

// Exactly 2^63 as a double. The largest int64 has no exact double form, so floating-point range
// checks compare with this power of two.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The unsigned test has to come first, because is_number_integer is also true for unsigned values
// and a plain get would wrap 9223372036854775808 to a negative number. Floats give nothing, even
// 3.0.
std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > kI64Max) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// An optional sign and at least one decimal digit, all of the text.
std::optional<std::int64_t> plain_integer_text(std::string_view text) {
  // This view serves only the check; the sign stays in text for the conversion. Since one sign is
  // removed at most, "+-5" leaves "-5" and fails the digit test.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  std::int64_t n = 0;
  // Digits alone do not prove that the number fits: "9223372036854775808" passes the loop and is
  // turned away here by the range error.
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), n);
  if (ec != std::errc{} || ptr != parse.data() + parse.size()) return std::nullopt;
  return n;
}

// The power of ten of the first significant digit of a decimal number that
// from_chars has already accepted in full.
long long decimal_magnitude(std::string_view number) {
  if (!number.empty() && (number.front() == '-' || number.front() == '+')) number.remove_prefix(1);
  const auto e = number.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = number.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
    if (ec == std::errc::result_out_of_range)
      exponent = exp.front() == '-' ? -(1LL << 40) : 1LL << 40;
    number = number.substr(0, e);
  }
  const auto point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  // The first digit of the whole part has this power, and each zero passed lowers it by one.
  // "0.001e-400" starts at 0, reaches -3 at the digit 1 and returns -403; ".5" has an empty whole
  // part and starts at -1.
  long long position = static_cast<long long>(whole.size()) - 1;
  for (char c : number) {
    if (c == '.') continue;
    if (c != '0') return position + exponent;
    --position;
  }
  return -(1LL << 41);  // all zeros
}

// The whole text must be a number, so surrounding spaces are refused. One leading plus is removed
// because from_chars does not take it, and a second sign after it is refused. The words "inf" and
// "nan" are accepted by from_chars and give non-finite results.
std::optional<double> float_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // Tested before the range error, so that "1e999x" is refused for its tail and not read as
  // infinity.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as decimal parsers do.
    const bool negative = body.front() == '-';
    const double huge = std::numeric_limits<double>::infinity();
    // from_chars reports overflow and underflow with the same code and leaves d unchanged, so the
    // magnitude decides: "1e400" gives 400 and becomes infinity, "1e-400" gives -400 and becomes
    // zero.
    if (decimal_magnitude(body) >= 0) return negative ? -huge : huge;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return d;
}

}  // namespace

std::int64_t lenient_int(const Json& value) {
  return px::lenient_int_from_value(value).value_or(0);
}

// Null is settled here, before the shared conversion sees it. Unlike lenient_int, a failed
// conversion stays visible as an empty optional.
std::optional<std::int64_t> lenient_opt_int(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return px::lenient_int_from_value(value);
}

bool lenient_flag(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Unsigned values beyond the int64 range count as false, whereas int_or_bool takes any
      // non-zero unsigned value as true.
      return u <= kI64Max && u != 0;
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN and the infinities are false. NaN would fail the comparison below anyway, but an
      // infinity would pass it.
      if (!std::isfinite(d) || std::fabs(d) > kTwoPow63) return false;
      return std::fabs(d) >= 0.5;  // rounds half away from zero to non-zero
    }
    case Json::value_t::string: {
      // Works on a copy and folds ASCII letters only. "YES" is true; "2", "on" and " 1" are false.
      std::string lower = value.get<std::string>();
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return lower == "true" || lower == "yes" || lower == "1";
    }
    default:
      return false;
  }
}

std::optional<double> lenient_opt_float(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return float_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::expected<std::string, std::string> strict_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(px::invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(px::invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

// An empty array gives an empty list, while a value that is no array gives nothing. Elements that
// are not strings are dropped, so positions in the result may differ from those in the array.
std::optional<std::vector<std::string>> tag_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& element : value) {
    if (element.is_string()) tags.push_back(element.get<std::string>());
  }
  return tags;
}

// Order and duplicates are kept and unusable elements are skipped without an error: [1, "+2", 3.0,
// "x"] gives 1 and 2.
std::optional<std::vector<std::int64_t>> int_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const auto& element : value) {
    if (auto n = json_i64(element)) {
      ids.push_back(*n);
    } else if (element.is_string()) {
      if (auto parsed = plain_integer_text(element.get_ref<const std::string&>())) {
        ids.push_back(*parsed);
      }
    }
  }
  return ids;
}

std::expected<std::int64_t, std::string> strict_i64(const Json& value) {
  if (auto n = json_i64(value)) return *n;
  // An unsigned value that json_i64 turned down can only be too large, so the error speaks of the
  // value; anything else has the wrong type.
  if (value.is_number_unsigned()) return std::unexpected(px::invalid_value(value, "i64"));
  return std::unexpected(px::invalid_type(value, "i64"));
}

std::expected<std::optional<std::int64_t>, std::string> strict_opt_i64(const Json& value) {
  // Null has to be caught before strict_i64, which would report it as a wrong type.
  if (value.is_null()) return std::optional<std::int64_t>();
  auto n = strict_i64(value);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int64_t>(*n);
}

std::expected<std::int32_t, std::string> strict_i32(const Json& value) {
  if (!value.is_number_integer()) return std::unexpected(px::invalid_type(value, "i32"));
  auto n = json_i64(value);
  // After the type check, an empty n means an unsigned number above the int64 range. It is
  // reported like 2147483648, as an invalid value, while 3.0 is already refused as an invalid
  // type.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
      *n > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(px::invalid_value(value, "i32"));
  }
  return static_cast<std::int32_t>(*n);
}

std::expected<std::optional<std::int32_t>, std::string> strict_opt_i32(const Json& value) {
  if (value.is_null()) return std::optional<std::int32_t>();
  auto n = strict_i32(value);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int32_t>(*n);
}

std::expected<bool, std::string> int_or_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    // Read in its own signedness, so values above the int64 range still count as true instead of
    // being refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    return value.get<std::int64_t>() != 0;
  }
  return std::unexpected(px::invalid_type(value, "an integer or boolean"));
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::expected<Json, std::string> parse_text(std::string_view text) {
  auto parsed = px::json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

std::string dump(const Json& value) {
  // Compact, on one line, with non-ASCII characters kept as they are. The replace handler
  // substitutes invalid UTF-8, where the default handler would throw; log lines rely on this too.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace px::api::records
