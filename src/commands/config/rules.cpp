/*
 * Counts the core's rules by type and loads, saves or resets the user's custom rules. Saving and
 * resetting follow one order: change the rules file, then call apply_to_core, which rebuilds the
 * runtime configuration and reloads a running core. An error from that second step therefore
 * arrives after the file has already changed. The commands without a manager parameter pass the
 * process-wide one to the _on variants, which hold the logic.
 */
#include "commands/config/rules.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/api/controller_client.h"
#include "core/api/rules.h"
#include "core/custom_rules_path.h"
#include "core/manager.h"
#include "core/reload.h"
#include "core/runtime_config.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kRulesLog = "pexora_lib::commands::config::rules";

using px::AppError;

// Tells the callers of apply_to_core whether a core took the new file or it was only rebuilt; they
// log a reload only for the former.
enum class Applied { Regenerated, Reloaded };

// Regenerates runtime.yaml and, when the manager's core runs, has it load the file.
std::expected<Applied, AppError> apply_to_core(core::CoreManager& core) {
  if (auto generated = core::generate_runtime_config(); !generated) {
    return std::unexpected(std::move(generated).error());
  }
  // A stopped core is no error: there is nothing to reload, so the rebuilt file is the whole
  // result.
  if (!core.status().running) return Applied::Regenerated;
  auto path = core::runtime_config_path();
  if (!path) return std::unexpected(px::runtime_error_from(path.error()));
  if (auto reloaded = core::reload_running_core(core, *path, true); !reloaded) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to reload config: {}", reloaded.error().reason())));
  }
  return Applied::Reloaded;
}

}  // namespace

// Each rule adds one to a single type, so the counts sum to total. Rules of types DOMAIN, DOMAIN
// and MATCH give total 3 and byType {"DOMAIN": 2, "MATCH": 1}; an empty list gives 0 and an empty
// object.
app::Json rule_stats(const core::api::RulesResponse& rules) {
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const core::api::Rule& rule : rules.rules) ++counts[rule.type];
  app::Json by_type = app::Json::object();
  for (const auto& [type, count] : counts) by_type[type] = count;
  app::Json out = app::Json::object();
  out["total"] = static_cast<std::uint64_t>(rules.rules.size());
  out["byType"] = std::move(by_type);
  return out;
}

std::expected<app::Json, AppError> get_rule_stats() {
  auto rules = core::api::get_core_rules(core::core_manager()->api_client());
  if (!rules) return std::unexpected(rules.error());
  return rule_stats(*rules);
}

std::expected<app::Json, AppError> get_custom_rules() {
  auto rules = core::load_custom_rules();
  if (!rules) return std::unexpected(std::move(rules).error());
  app::Json out = app::Json::object();
  out["prepend"] = rules->prepend;
  out["append"] = rules->append;
  // The member cannot share the key's name, because delete is a C++ keyword.
  out["delete"] = rules->delete_patterns;
  return out;
}

std::expected<void, AppError> save_custom_rules(core::CustomRules rules) {
  return save_custom_rules_on(*core::core_manager(), std::move(rules));
}

std::expected<void, AppError> reset_custom_rules() {
  return reset_custom_rules_on(*core::core_manager());
}

std::expected<void, AppError> save_custom_rules_on(core::CoreManager& core,
                                                   core::CustomRules rules) {
  auto path = core::custom_rules_path();
  if (!path) return std::unexpected(px::runtime_error_from(path.error()));
  const std::string text = core::custom_rules_to_text(rules);
  // The folder has to exist before the file can be written. Both steps share one result, so a
  // failed first step skips the write and either failure ends in the same message.
  auto written = px::ensure_private_dir(path->parent_path());
  if (written) written = px::write_file_atomic(*path, text, 0600);
  if (!written) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to save custom rules: {}", written.error().message())));
  }
  PX_INFO(kRulesLog, "Custom rules saved: {} prepend, {} append, {} delete", rules.prepend.size(),
          rules.append.size(), rules.delete_patterns.size());
  // Has to follow the write: apply_to_core is not handed the rules, so the new ones reach the
  // generation only through the file.
  auto applied = apply_to_core(core);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (*applied == Applied::Reloaded) PX_INFO(kRulesLog, "Config reloaded with custom rules");
  return {};
}

std::expected<void, AppError> reset_custom_rules_on(core::CoreManager& core) {
  auto path = core::custom_rules_path();
  if (!path) return std::unexpected(px::runtime_error_from(path.error()));
  // A file that is already absent counts as reset, so nothing is removed, but the runtime
  // configuration is still rebuilt below.
  if (px::path_exists(*path) && std::remove(path->c_str()) != 0) {
    // errno is captured first, before formatting the message can overwrite it.
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to delete custom rules: {}", ec.message())));
  }
  PX_INFO(kRulesLog, "Custom rules reset to default");
  auto applied = apply_to_core(core);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (*applied == Applied::Reloaded) PX_INFO(kRulesLog, "Config reloaded after reset");
  return {};
}

}  // namespace pexora::commands
