// The first half of a core start: the configuration file the core is to run,
// regenerated from the subscription when one is stored, else the one already
// there, else the default one written now.
#include "core/prepare.h"

#include <future>
#include <system_error>

#include <fmt/format.h>

#include "core/geodata.h"
#include "core/locate.h"
#include "core/runtime_config.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"

namespace pexora::core {
namespace {

constexpr std::string_view kPrepareLog = "pexora_lib::commands::core";

namespace fs = std::filesystem;
using px::AppError;

}  // namespace

void place_geodata_for(const fs::path& config) {
  if (auto placed = core::sync_geodata_for_config(config); !placed) {
    PX_WARN(kPrepareLog, "Failed to copy geodata (non-fatal): {}", placed.error().reason());
  }
}

std::expected<fs::path, AppError> prepare_core_start() {
  auto config = core::resolve_core_config_path();
  if (!config) {
    PX_ERROR(kPrepareLog, "Failed to get config path: {}", config.error().reason());
    return std::unexpected(px::runtime_error_from(config.error()));
  }

  if (config->has_relative_path() && config->has_parent_path()) {
    // The directory may come to hold the controller secret: ours alone.
    auto made =
        px::run_blocking([dir = config->parent_path()] { return px::ensure_private_dir(dir); });
    if (!made) {
      PX_ERROR(kPrepareLog, "Failed to create config directory: {}", made.error().message());
      return std::unexpected(AppError::e3003(
          fmt::format("Failed to create config directory: {}", made.error().message())));
    }
  }

  // The geodata go into the data directory and the one the core is run
  // with: they differ for the default configuration in the core directory.
  auto data_dir = px::app_data_dir();
  const bool from_subscription =
      data_dir && px::path_exists(*data_dir / std::string(core::kSubscriptionConfigName));
  if (!from_subscription) place_geodata_for(*config);
  if (!data_dir) return std::unexpected(px::runtime_error_from(data_dir.error()));
  if (from_subscription) {
    PX_INFO(kPrepareLog, "Generating runtime config from subscription...");
    // Placed meanwhile on a thread of their own: neither needs the other,
    // and the core's check that follows needs both.
    std::future<void> geodata;
    try {
      geodata = std::async(std::launch::async, [&config] { place_geodata_for(*config); });
    } catch (const std::system_error&) {
      place_geodata_for(*config);  // no thread to be had
    }
    auto generated = generate_runtime_config();
    if (geodata.valid()) geodata.get();
    if (!generated) {
      PX_ERROR(kPrepareLog, "Failed to generate runtime config: {}",
               px::serialize_app_error(generated.error()));
      return std::unexpected(std::move(generated.error()));
    }
    auto runtime = core::resolve_core_config_path();
    if (!runtime) return std::unexpected(px::runtime_error_from(runtime.error()));
    PX_INFO(kPrepareLog, "Using runtime config: {}", px::debug_quoted(runtime->string()));
    return *runtime;
  }

  if (px::path_exists(*config)) {
    PX_INFO(kPrepareLog, "Config file exists: {}", px::debug_quoted(config->string()));
    return *config;
  }

  PX_INFO(kPrepareLog, "Config file not found, generating default config...");
  if (auto written = write_default_config(*config); !written) {
    PX_ERROR(kPrepareLog, "Failed to save default config: {}", written.error().reason());
    return std::unexpected(px::runtime_error_from(written.error()));
  }
  PX_INFO(kPrepareLog, "Default config generated successfully");
  return *config;
}

}  // namespace pexora::core
