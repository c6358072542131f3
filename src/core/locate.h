// Where the proxy core's executable and the configuration file it runs are.
// Every call searches anew; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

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

// The places the core is looked for, seen from a program at the given path.
class CoreLocator {
 public:
  explicit CoreLocator(std::filesystem::path program) : program_(std::move(program)) {}

  // The program's parent directory; E3003 "Failed to get exe directory" when
  // it has none.
  PathOrError executable_directory() const;
  // The core the sidecar start runs: "mihomo" beside the program.
  PathOrError sidecar_executable_path() const;
  // Beside the program (five places), then the data directory's bin, then
  // the development places. A failing data directory fails the search.
  PathOrError find_core_binary() const;
  // The same search, except that a failing data directory is skipped.
  PathOrError locate_core_binary() const;

 private:
  std::filesystem::path program_;
};

// The running program's own executable path.
PathOrError current_executable_path();
// The locator's answers for the running program.
PathOrError executable_directory();
PathOrError sidecar_executable_path();
PathOrError find_core_binary();
PathOrError locate_core_binary();

// runtime.yaml, else sub.yaml in the data directory, else config.yaml in the
// core directory (which need not exist yet).
PathOrError resolve_core_config_path();

// The directory handed to the core with -d: the file's parent, or the path
// itself when it has none (a root or an empty path). The core reads its
// geodata from there.
std::filesystem::path config_directory(const std::filesystem::path& config);

}  // namespace pexora::core
