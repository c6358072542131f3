// The first half of a core start: the configuration file the core is to run,
// regenerated from the subscription when one is stored, else the one already
// there, else the default one written now.
#include <system_error>

#include <fmt/format.h>

#include "commands/config/runtime/runtime_config.h"
#include "commands/core/core_commands.h"
#include "core/locate.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"

namespace pexora::commands {
namespace {

constexpr std::string_view log_target = "pexora_lib::commands::core";

namespace fs = std::filesystem;
using px::AppError;

}  // namespace

std::expected<fs::path, AppError> prepare_core_start() {
  auto config = core::resolve_core_config_path();
  if (!config) {
    PX_ERROR("Failed to get config path: {}", config.error().reason());
    return std::unexpected(AppError::e3003(config.error().reason()));
  }

  if (config->has_relative_path() && config->has_parent_path()) {
    // The directory may come to hold the controller secret: ours alone.
    auto made =
        px::run_blocking([dir = config->parent_path()] { return px::ensure_private_dir(dir); });
    if (!made) {
      PX_ERROR("Failed to create config directory: {}", made.error().message());
      return std::unexpected(AppError::e3003(
          fmt::format("Failed to create config directory: {}", made.error().message())));
    }
  }

  // Into the data directory and the one the core is run with: they differ
  // for the default configuration in the core directory.
  place_geodata_for(*config);

  auto data_dir = px::app_data_dir();
  if (!data_dir) return std::unexpected(AppError::e3003(data_dir.error().reason()));
  if (px::path_exists(*data_dir / std::string(core::kSubscriptionConfigName))) {
    PX_INFO("Generating runtime config from subscription...");
    if (auto generated = generate_runtime_config(); !generated) {
      PX_ERROR("Failed to generate runtime config: {}", px::serialize_app_error(generated.error()));
      return std::unexpected(std::move(generated.error()));
    }
    auto runtime = core::resolve_core_config_path();
    if (!runtime) return std::unexpected(AppError::e3003(runtime.error().reason()));
    PX_INFO("Using runtime config: {}", px::debug_quoted(runtime->string()));
    return *runtime;
  }

  if (px::path_exists(*config)) {
    PX_INFO("Config file exists: {}", px::debug_quoted(config->string()));
    return *config;
  }

  PX_INFO("Config file not found, generating default config...");
  if (auto written = write_default_config(*config); !written) {
    PX_ERROR("Failed to save default config: {}", written.error().reason());
    return std::unexpected(AppError::e3003(written.error().reason()));
  }
  PX_INFO("Default config generated successfully");
  return *config;
}

}  // namespace pexora::commands
