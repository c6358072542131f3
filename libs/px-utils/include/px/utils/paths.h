// Where the application's directories are. The desktop program installs one
// PathProvider at start-up; the libraries find every file through it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "px/utils/app_error.h"

namespace px {

using PathResult = std::expected<std::filesystem::path, AppError>;

class PathProvider {
 public:
  virtual ~PathProvider() = default;
  // Each returns an absolute directory or an AppError; safe from any thread.
  virtual PathResult config_dir() const = 0;
  virtual PathResult data_dir() const = 0;
  virtual PathResult cache_dir() const = 0;
};

inline constexpr std::string_view kLogsDirName = "logs";
inline constexpr std::string_view kCoreDirName = "mihomo";
inline constexpr std::string_view kPathsNotInitialized =
    "PathProvider not initialized — call init_paths() first";
inline constexpr std::string_view kPathsAlreadyInitialized = "PathProvider already initialized";

// Whether the file system reports metadata for the path, links followed: a
// file or a directory counts; any error (no such path, no permission on the
// way, a dangling link) counts as absent. Never throws.
bool path_exists(const std::filesystem::path& path) noexcept;

// Installs the provider; a second call stops the program.
void init_paths(std::unique_ptr<PathProvider> provider);
bool paths_initialized() noexcept;

// Getters; each stops the program when init_paths() has not run.
PathResult config_dir();
PathResult app_data_dir();
PathResult cache_dir();
PathResult logs_dir();
PathResult mihomo_dir();

// Prints the message to standard error and aborts: for programming errors
// such as a process-wide service used before its installation.
[[noreturn]] void fatal(std::string_view message);

}  // namespace px
