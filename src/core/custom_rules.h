// The user's own routing rules (px/config/mihomo/custom_rules.h), kept in
// custom_rules.json in the data directory.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "px/config/mihomo/custom_rules.h"
#include "px/utils/app_error.h"

namespace pexora::core {

using px::config::mihomo::CustomRules;

// Larger files are refused rather than read.
inline constexpr std::size_t kMaxCustomRulesBytes = std::size_t{4} << 20;

// "prepend" and "append" are required, "delete" defaults to empty; other
// keys are ignored; every value must be a list of strings.
std::expected<CustomRules, std::string> custom_rules_from_json(const nlohmann::ordered_json& v);
// The file's text: strict JSON (a key given twice is refused), then the record.
std::expected<CustomRules, std::string> parse_custom_rules(std::string_view text);
// Two-space pretty JSON, keys prepend, append, delete, no final line feed.
std::string custom_rules_to_text(const CustomRules& rules);

// The stored rules; three empty lists when the file does not exist. A file
// that cannot be read or parsed is an E3003.
std::expected<CustomRules, px::AppError> load_custom_rules();

}  // namespace pexora::core
