// Where the user's custom routing rules are kept.
#pragma once

#include "px/utils/paths.h"

namespace pexora::core {

inline constexpr std::string_view kCustomRulesFileName = "custom_rules.json";

// The data directory joined with custom_rules.json, or the path provider's
// failure. Does not look at the file.
px::PathResult custom_rules_path();

}  // namespace pexora::core
