// Where the proxy core's executable and the configuration file it runs are.
// Every call searches anew; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "px/utils/app_error.h"

namespace pexora::core {

inline constexpr std::string_view kCoreExecutableName = "mihomo";
inline constexpr std::string_view kRuntimeConfigName = "runtime.yaml";
inline constexpr std::string_view kSubscriptionConfigName = "sub.yaml";
inline constexpr std::string_view kDefaultConfigName = "config.yaml";

// Development layouts only: the extra places are searched only with
// TROVADEX_DEV=1; the source directory is named by TROVADEX_DEV_SOURCE_DIR.
inline constexpr std::string_view kDevModeEnv = "TROVADEX_DEV";
inline constexpr std::string_view kDevSourceDirEnv = "TROVADEX_DEV_SOURCE_DIR";
inline constexpr std::string_view kDevProjectFolder = "src";

using PathOrError = std::expected<std::filesystem::path, px::AppError>;

// The running program's own executable path (or the one set for testing).
PathOrError current_executable_path();
// Its parent directory; E3003 "Failed to get exe directory" when it has none.
PathOrError executable_directory();
// The core the sidecar start runs: "mihomo" beside the program.
PathOrError sidecar_executable_path();

// Tests point "the program's own path" elsewhere; nullopt restores it.
void set_executable_path_for_testing(std::optional<std::filesystem::path> path);

// Beside the program (five places), then the data directory's bin, then the
// development places. A failing data directory fails the search.
PathOrError find_core_binary();
// The same search, except that a failing data directory is skipped.
PathOrError locate_core_binary();

// runtime.yaml, else sub.yaml in the data directory, else config.yaml in the
// core directory (which need not exist yet).
PathOrError resolve_core_config_path();

// The directory handed to the core with -d: the file's parent, or the path
// itself when it has none (a root or an empty path). The core reads its
// geodata from there.
std::filesystem::path config_directory(const std::filesystem::path& config);

}  // namespace pexora::core
