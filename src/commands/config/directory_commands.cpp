/*
 * Opens the program's folders in the system's viewer and reports its paths and the configuration
 * in use. The open commands find their folder in different ways but all end in open_directory,
 * which turns an opener failure into an E3003. The two queries keep nothing between calls, and a
 * path that cannot be resolved fails the whole query instead of leaving a field empty.
 */
#include "commands/config/directory_commands.h"

#include <fmt/format.h>

#include "app/app_folders.h"
#include "core/custom_rules_path.h"
#include "core/runtime_config.h"
#include "platform/opener.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"

namespace pexora::commands {
namespace {

std::string path_text(const std::filesystem::path& p) {
  return px::lossy_utf8(p.native());
}

// Takes the provider's result unchecked, so that the log and config commands share one error
// mapping. The check must come before the dereference, as a failed result holds no path.
std::expected<void, px::AppError> open_provider_dir(px::PathResult dir) {
  if (!dir) return std::unexpected(px::runtime_error_with_display(dir.error()));
  return open_directory(*dir);
}

}  // namespace

// The JSON keys are spelled out apart from the member names, so a member can be renamed without
// changing what callers receive.
void to_json(app::Json& j, const AppPaths& paths) {
  j = app::Json::object();
  j["configDir"] = paths.config_dir;
  j["dataDir"] = paths.data_dir;
  j["mihomoConfigDir"] = paths.mihomo_config_dir;
}

void to_json(app::Json& j, const CurrentConfigInfo& info) {
  j = app::Json::object();
  j["activeConfig"] = info.active_config;
  j["usingRuntime"] = info.using_runtime;
  j["hasSubscription"] = info.has_subscription;
  j["hasCustomRules"] = info.has_custom_rules;
}

std::expected<void, px::AppError> open_directory(const std::filesystem::path& dir) {
  auto opened = platform::system_opener().open_path(dir);
  if (!opened) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to open directory: {}", opened.error())));
  }
  return {};
}

std::expected<void, px::AppError> open_cache_dir() {
  auto dir = app::installed_app_dir();
  if (!dir) return std::unexpected(px::AppError::e3003("Cannot get app data dir"));
  return open_directory(*dir);
}

std::expected<void, px::AppError> open_log_dir() {
  return open_provider_dir(px::logs_dir());
}

std::expected<void, px::AppError> open_config_dir() {
  return open_provider_dir(px::config_dir());
}

std::expected<AppPaths, px::AppError> get_app_paths() {
  auto config = px::config_dir();
  if (!config) return std::unexpected(px::runtime_error_with_display(config.error()));
  auto data = px::app_data_dir();
  if (!data) return std::unexpected(px::runtime_error_with_display(data.error()));
  auto core = px::mihomo_dir();
  if (!core) return std::unexpected(px::runtime_error_with_display(core.error()));
  return AppPaths{path_text(*config), path_text(*data), path_text(*core)};
}

std::expected<CurrentConfigInfo, px::AppError> get_current_config_info() {
  auto data = px::app_data_dir();
  if (!data) return std::unexpected(px::runtime_error_with_display(data.error()));
  const std::filesystem::path runtime = *data / core::kRuntimeConfigFileName;
  const std::filesystem::path subscription = *data / core::kSubscriptionConfigFileName;
  auto rules = core::custom_rules_path();
  if (!rules) return std::unexpected(px::runtime_error_with_display(rules.error()));

  CurrentConfigInfo info;
  // Only the presence of the files is tested. The answer does not tell whether a core is running
  // or which file it has loaded.
  info.using_runtime = px::path_exists(runtime);
  info.has_subscription = px::path_exists(subscription);
  info.has_custom_rules = px::path_exists(*rules);
  // The runtime file wins over the subscription. With both on disk, usingRuntime and
  // hasSubscription are both true and activeConfig is the runtime path; with only custom rules
  // present, activeConfig is "none" and hasCustomRules is true.
  if (info.using_runtime) {
    info.active_config = path_text(runtime);
  } else if (info.has_subscription) {
    info.active_config = path_text(subscription);
  } else {
    info.active_config = "none";
  }
  return info;
}

}  // namespace pexora::commands
