// Commands that show where the program keeps its files and which core
// configuration is in force. They never create, change or delete anything.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

struct AppPaths {
  std::string config_dir;
  std::string data_dir;
  std::string mihomo_config_dir;
};
void to_json(app::Json& j, const AppPaths& paths);

struct CurrentConfigInfo {
  std::string active_config;  // a full path, or "none"
  bool using_runtime = false;
  bool has_subscription = false;
  bool has_custom_rules = false;
};
void to_json(app::Json& j, const CurrentConfigInfo& info);

// Shows the directory in the desktop's file manager; E3003
// "Failed to open directory: {reason}" when the viewer cannot be started or
// reports a failure within the opener's wait.
std::expected<void, px::AppError> open_directory(const std::filesystem::path& dir);

// The installed application's folder (app::installed_app_dir), not the
// cache; E3003 "Cannot get app data dir" before the setup stored the shell's
// handle or when the system names no roaming folder.
std::expected<void, px::AppError> open_cache_dir();
std::expected<void, px::AppError> open_log_dir();
std::expected<void, px::AppError> open_config_dir();
std::expected<AppPaths, px::AppError> get_app_paths();
std::expected<CurrentConfigInfo, px::AppError> get_current_config_info();

}  // namespace pexora::commands
