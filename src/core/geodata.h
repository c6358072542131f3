// The geodata files the proxy core reads (geoip.metadb, geosite.dat): shipped
// among the application's resources and copied into the data directory
// before each core start, renewed when the shipped file is newer.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "px/utils/app_error.h"

namespace pexora::core {

inline constexpr std::array<std::string_view, 2> kGeodataFiles = {"geoip.metadb", "geosite.dat"};
// An older database the core no longer uses; removed when found.
inline constexpr std::string_view kStaleGeodataFile = "GeoIP.dat";
// Finds an installed resource by name; none when it is not there.
using ResourceResolver = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// The installed application's resources: "resources" beside the executable,
// else share/trovadex/resources beside its bin directory.
std::optional<std::filesystem::path> bundled_resource_path(std::string_view name);

// Brings one resource into target_dir: copies it when missing there or when
// the shipped file is newer. Every outcome is logged, none reported.
void sync_geodata_resource(const ResourceResolver& resolve, std::string_view name,
                           const std::filesystem::path& target_dir);

// Both geodata files into data_dir (created when missing), then the stale
// file removed. Fails only when the directory cannot be created.
std::expected<void, px::AppError> sync_geodata_into(const ResourceResolver& resolve,
                                                    const std::filesystem::path& data_dir);

// The start preparation's step: needs the application handle, copies from
// the installed resources into the application data directory.
std::expected<void, px::AppError> sync_all_geodata();

// The core loads geodata from the directory it is run with (-d, the
// configuration file's own) and downloads what is missing there, which
// offline fails its check. So both files go into that directory too, besides
// the data directory where the rest of the program reads them. Fails as
// sync_all_geodata does, before any file is touched.
std::expected<void, px::AppError> sync_geodata_for_config(const std::filesystem::path& config);

}  // namespace pexora::core
