#include "core/geodata.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/locate.h"
#include "platform/process.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"

namespace pexora::core {
namespace {

constexpr std::string_view kGeodataLog = "pexora_lib::utils::resource";

namespace fs = std::filesystem;

std::optional<fs::path> dev_resource_path(std::string_view name) {
  // Development layouts only, as for the core executable.
  const char* dev = std::getenv(std::string(core::kDevModeEnv).c_str());
  if (dev == nullptr || std::string_view(dev) != "1") return std::nullopt;
  const char* dir = std::getenv(std::string(core::kDevSourceDirEnv).c_str());
  if (dir == nullptr || px::find_utf8_error(dir).has_value()) return std::nullopt;
  fs::path candidate = fs::path(dir) / "resources" / name;
  if (!px::path_exists(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> executable_dir() {
  const auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

void copy_resource(const fs::path& source, const fs::path& target, std::string_view name) {
  if (auto copied = px::copy_file_atomic(source, target, 0644); !copied) {
    PX_WARN(kGeodataLog, "Failed to copy {}: {}", name, copied.error().message());
    return;
  }
  PX_INFO(kGeodataLog, "Copied {} to {}", name, px::debug_quoted(target.string()));
}

}  // namespace

std::optional<fs::path> bundled_resource_path(std::string_view name) {
  const auto dir = executable_dir();
  if (!dir) return std::nullopt;
  for (const fs::path& base :
       {*dir / "resources", *dir / ".." / "share" / "trovadex" / "resources"}) {
    fs::path candidate = base / name;
    if (px::path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

void sync_geodata_resource(const ResourceResolver& resolve, std::string_view name,
                           const fs::path& target_dir) {
  std::optional<fs::path> source = resolve(name);
  if (source && !px::path_exists(*source)) source.reset();
  if (!source) source = dev_resource_path(name);
  if (!source) {
    PX_WARN(kGeodataLog, "{} not found in bundle", name);
    return;
  }
  const fs::path target = target_dir / name;
  if (!px::path_exists(target)) {
    copy_resource(*source, target, name);
    return;
  }
  std::error_code source_ec;
  std::error_code target_ec;
  const auto source_time = fs::last_write_time(*source, source_ec);
  const auto target_time = fs::last_write_time(target, target_ec);
  if (source_ec || target_ec) {
    PX_DEBUG(kGeodataLog, "{} exists, skipping (cannot compare times)", name);
    return;
  }
  if (source_time <= target_time) {
    PX_DEBUG(kGeodataLog, "{} is up to date", name);
    return;
  }
  PX_INFO(kGeodataLog, "{} source is newer, updating...", name);
  copy_resource(*source, target, name);
}

std::expected<void, px::AppError> sync_geodata_into(const ResourceResolver& resolve,
                                                    const fs::path& data_dir) {
  if (auto made = px::ensure_private_dir(data_dir); !made) {
    return std::unexpected(px::AppError::e3003(
        fmt::format("Failed to create data directory: {}", made.error().message())));
  }
  for (const std::string_view name : kGeodataFiles) sync_geodata_resource(resolve, name, data_dir);
  const fs::path stale = data_dir / kStaleGeodataFile;
  if (px::path_exists(stale)) {
    std::error_code ec;
    fs::remove(stale, ec);
    if (!ec) {
      PX_INFO(kGeodataLog, "Removed stale GeoIP.dat from data directory");
    } else {
      PX_WARN(kGeodataLog, "Failed to remove stale GeoIP.dat: {}", ec.message());
    }
  }
  return {};
}

std::expected<void, px::AppError> sync_all_geodata() {
  if (!app::app_handle()) return std::unexpected(px::AppError::e3003("AppHandle not initialized"));
  auto dir = px::app_data_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return sync_geodata_into(bundled_resource_path, *dir);
}

std::expected<void, px::AppError> sync_geodata_for_config(const fs::path& config) {
  if (auto synced = sync_all_geodata(); !synced) return synced;
  const fs::path dir = core::config_directory(config);
  auto data_dir = px::app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir).error());
  std::error_code ec;
  if (fs::equivalent(dir, *data_dir, ec) && !ec) return {};
  // The directory holds the file and belongs to whoever chose it: it is
  // neither created nor cleaned here.
  if (!fs::is_directory(dir, ec)) return {};
  for (const std::string_view name : kGeodataFiles) {
    sync_geodata_resource(bundled_resource_path, name, dir);
  }
  return {};
}

}  // namespace pexora::core
