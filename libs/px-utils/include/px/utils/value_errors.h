// How the program's record readers describe a value of the wrong type or out
// of range: "invalid type: string \"x\", expected u16",
// "invalid value: integer `70000`, expected u16".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace px {

// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe_value(const nlohmann::ordered_json& value);
std::string invalid_type(const nlohmann::ordered_json& found, std::string_view expected);
std::string invalid_value(const nlohmann::ordered_json& found, std::string_view expected);
// "invalid type: {what}, expected {expected}" for a found value named by text.
std::string invalid_type_text(std::string_view found, std::string_view expected);
// A float as the readers name it: always with a point or an exponent.
std::string float_text(double d);

}  // namespace px
