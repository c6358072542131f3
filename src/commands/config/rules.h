// The running core's rules counted by type, and the user's custom rules
// commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/command.h"
#include "core/api/rules.h"
#include "core/custom_rules.h"
#include "core/manager.h"
#include "px/utils/app_error.h"

namespace pexora::app {
template <>
struct RecordReader<core::CustomRules> {
  static constexpr std::string_view name = "CustomRules";
  static std::expected<core::CustomRules, std::string> read(const Json& v) {
    return core::custom_rules_from_json(v);
  }
};

}  // namespace pexora::app

namespace pexora::commands {

// {"total": n, "byType": {type: count}}.
app::Json rule_stats(const core::api::RulesResponse& rules);
std::expected<app::Json, px::AppError> get_rule_stats();

// Failures are E3003 records; get_custom_rules passes on the loader's. A
// change regenerates runtime.yaml and, while the process-wide manager's core
// runs, has it load the file by force.
std::expected<app::Json, px::AppError> get_custom_rules();
std::expected<void, px::AppError> save_custom_rules(core::CustomRules rules);
std::expected<void, px::AppError> reset_custom_rules();
// The same with the core of the manager given.
std::expected<void, px::AppError> save_custom_rules_on(core::CoreManager& core,
                                                       core::CustomRules rules);
std::expected<void, px::AppError> reset_custom_rules_on(core::CoreManager& core);

}  // namespace pexora::commands
