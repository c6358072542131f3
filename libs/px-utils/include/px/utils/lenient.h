// Numbers as the panel sends them: a JSON integer, a JSON float or a text
// holding a number, with or without white space around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace px {

// One signed 64-bit integer from any of those forms; none when the value
// holds no number (null, booleans, arrays, objects, unreadable texts) or is a
// JSON number out of range.
std::optional<std::int64_t> lenient_int_from_value(const nlohmann::json& value);
std::optional<std::int64_t> lenient_int_from_value(const nlohmann::ordered_json& value);

// The text rule alone: trims Unicode white space, reads an integer, else a
// decimal float (or inf, infinity, nan), rounded half away from zero and
// saturated.
std::optional<std::int64_t> lenient_int_from_text(std::string_view text);

}  // namespace px
