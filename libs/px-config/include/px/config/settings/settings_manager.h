// The settings file store: settings.yaml in the configuration directory with
// one backup, settings.yaml.bak, beside it. A manager is built for each
// operation; the two files are the only settings state that outlives one.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "px/config/settings/settings.h"
#include "px/utils/app_error.h"

namespace px::config::settings {

inline constexpr std::string_view kSettingsFileName = "settings.yaml";
inline constexpr std::string_view kSettingsBackupName = "settings.yaml.bak";
inline constexpr std::size_t kSettingsMaxBytes = 4 << 20;

class SettingsManager {
 public:
  SettingsManager(std::filesystem::path settings_path, std::filesystem::path backup_path);
  SettingsManager(SettingsManager&& other) noexcept;

  const std::filesystem::path& settings_path() const noexcept { return settings_path_; }
  const std::filesystem::path& backup_path() const noexcept { return backup_path_; }
  UserSettings current() const;

  // The main file, else the backup (rewriting the main file from it), else
  // the defaults (written to the main file).
  std::expected<UserSettings, AppError> load_settings();
  // Reads, parses and validates one file.
  std::expected<UserSettings, AppError> read_settings_file(const std::filesystem::path& path) const;
  // Validates, copies the current file to the backup, writes the new file.
  std::expected<void, AppError> save_settings_file(const UserSettings& settings);
  // Writes the file atomically, creating the directory.
  std::expected<void, AppError> write_settings_file(const UserSettings& settings) const;
  // Loads, applies the patch, validates and saves; the settings as saved.
  std::expected<UserSettings, AppError> update_settings(SettingsPatch patch);

 private:
  std::filesystem::path settings_path_;
  std::filesystem::path backup_path_;
  mutable std::shared_mutex mutex_;
  UserSettings settings_;
};

// The two paths below the path provider's configuration directory; its
// AppError when that cannot be had.
std::expected<SettingsManager, AppError> new_settings_manager();
// For command bodies: a failure becomes E3003 carrying its display text.
std::expected<SettingsManager, AppError> settings_manager_for_command();

// Every load-change-save of the settings takes this lock, so that concurrent
// operations (a patch, a save, the window geometry) never lose each other's
// changes. Held across the file work; never taken while holding another lock.
std::mutex& settings_operation_lock();

// The settings as loaded (with the store's fallbacks), under the operation
// lock, for the commands and the other subsystems; a store failure is E3003
// carrying its display text.
std::expected<UserSettings, AppError> load_user_settings();

}  // namespace px::config::settings
