// Which country a node belongs to, judged from its name, and a
// subscription's nodes grouped by country.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "px/utils/text.h"

namespace pexora::core {

struct CountryDefinition {
  std::string code;  // ISO 3166-1 alpha-2, upper case
  std::string name;  // simplified Chinese, shown to the user
  std::string flag;  // the two regional indicator symbols of the code
  std::vector<std::string> aliases;
};

// The built-in rows, in their fixed order.
const std::vector<CountryDefinition>& country_table();

// The two regional indicator symbols for a two-letter upper-case code.
std::string flag_for_code(std::string_view code);

struct DetectedCountry {
  std::string_view code;
  std::string_view name;
  std::string_view flag;
  bool operator==(const DetectedCountry&) const = default;
};

inline constexpr std::string_view kOtherCountryCode = "OTHER";
inline constexpr std::string_view kOtherCountryName = "其他";
inline constexpr std::string_view kOtherCountryFlag = "\xF0\x9F\x8C\x90";  // U+1F310

// The maximal runs of Unicode letters and digits; everything else separates.
std::vector<std::string_view> split_name_tokens(std::string_view name);

// Codes among the tokens first, then flags, then aliases longest first;
// the fallback "OTHER" when nothing matches.
DetectedCountry detect_country(std::string_view name);

// The grouping of a subscription's text: the command's reply as compact JSON
// text, or the details of the failure.
std::expected<std::string, std::string> group_nodes_by_country(std::string_view subscription);

}  // namespace pexora::core
