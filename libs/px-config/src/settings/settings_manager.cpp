/*
 * Keeps one set of user settings in memory in step with a YAML file and its backup. Loading tries
 * the main file, then the backup, then the defaults; saving validates, copies the old file to the
 * backup path, writes the new text and then updates memory. An update is a load, a patch and a
 * save in that order. mutex_ covers only the copy in memory and is not held during file access.
 */
#include "px/config/settings/settings_manager.h"

#include <fmt/format.h>

#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"

namespace px::config::settings {
namespace {

constexpr std::string_view kSettingsManagerLog = "px_core::config::settings";

}  // namespace

SettingsManager::SettingsManager(std::filesystem::path settings_path,
                                 std::filesystem::path backup_path)
    : settings_path_(std::move(settings_path)),
      backup_path_(std::move(backup_path)),
      settings_(default_user_settings()) {}

// mutex_ cannot be moved, so the new object starts with its own. The source's lock is not taken,
// so no other thread may use it during the move.
SettingsManager::SettingsManager(SettingsManager&& other) noexcept
    : settings_path_(std::move(other.settings_path_)),
      backup_path_(std::move(other.backup_path_)),
      settings_(std::move(other.settings_)) {}

// Returns a copy, so the caller holds no reference into state that a later load or save replaces.
UserSettings SettingsManager::current() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

std::expected<UserSettings, AppError> SettingsManager::read_settings_file(
    const std::filesystem::path& path) const {
  auto bytes = px::run_blocking([&] { return px::read_file(path, kSettingsMaxBytes); });
  if (!bytes) {
    return std::unexpected(
        AppError::e5003(fmt::format("{}: {}", path.string(), bytes.error().message())));
  }
  // Bytes that are not UTF-8 are refused like an unreadable file.
  if (auto bad = px::find_utf8_error(*bytes)) {
    return std::unexpected(AppError::e5003(fmt::format("{}: {}", path.string(), bad->message())));
  }
  auto settings = read_settings_yaml(*bytes);
  if (!settings)
    return std::unexpected(AppError::e5001(settings.error().message, settings.error().line));
  if (auto valid = validate_settings(*settings); !valid) return std::unexpected(valid.error());
  return *settings;
}

std::expected<void, AppError> SettingsManager::write_settings_file(
    const UserSettings& settings) const {
  if (settings_path_.has_parent_path()) {
    std::error_code ec;
    px::run_blocking(
        [&] { std::filesystem::create_directories(settings_path_.parent_path(), ec); });
    if (ec) {
      return std::unexpected(
          AppError::e3003(fmt::format("Failed to create config directory: {}", ec.message())));
    }
  }
  std::string text = write_settings_yaml(settings);
  auto written = px::run_blocking([&] { return px::write_file_atomic(settings_path_, text); });
  if (!written) {
    return std::unexpected(AppError::e3003(
        fmt::format("Failed to write settings file: {}", written.error().message())));
  }
  return {};
}

// The backup is consulted only when the main file exists but does not load; a missing main file
// leads straight to the defaults. A backup that loads is also written back as the main file, and
// the caller gets the settings even if that write fails.
std::expected<UserSettings, AppError> SettingsManager::load_settings() {
  if (px::path_exists(settings_path_)) {
    auto main = read_settings_file(settings_path_);
    if (main) {
      std::unique_lock lock(mutex_);
      settings_ = *main;
      return main;
    }
    PX_WARN(kSettingsManagerLog, "Failed to load settings from main file: {}",
            main.error().display());
    if (px::path_exists(backup_path_)) {
      auto backup = read_settings_file(backup_path_);
      if (backup) {
        PX_INFO(kSettingsManagerLog, "Loaded settings from backup file");
        {
          std::unique_lock lock(mutex_);
          settings_ = *backup;
        }
        (void)write_settings_file(*backup);
        return backup;
      }
      PX_WARN(kSettingsManagerLog, "Failed to load settings from backup: {}",
              backup.error().display());
    }
  }
  UserSettings defaults = default_user_settings();
  {
    std::unique_lock lock(mutex_);
    settings_ = defaults;
  }
  if (auto written = write_settings_file(defaults); !written)
    return std::unexpected(written.error());
  return defaults;
}

std::expected<void, AppError> SettingsManager::save_settings_file(const UserSettings& settings) {
  if (auto valid = validate_settings(settings); !valid) return std::unexpected(valid.error());
  // Has to come before the write, which replaces the file. With A on disk, saving B leaves A in
  // the backup and B in the main file; saving C then leaves B and C.
  if (px::path_exists(settings_path_)) {
    // The backup is the file on disk as it stood, whether or not it loads.
    (void)px::run_blocking([&] { return px::copy_file_atomic(settings_path_, backup_path_); });
  }
  if (auto written = write_settings_file(settings); !written)
    return std::unexpected(written.error());
  {
    std::unique_lock lock(mutex_);
    settings_ = settings;
  }
  PX_INFO(kSettingsManagerLog, "Settings saved successfully");
  return {};
}

std::expected<UserSettings, AppError> SettingsManager::update_settings(SettingsPatch patch) {
  // Reloading first puts the patch on top of what the file holds now, not on an older copy in
  // memory.
  if (auto loaded = load_settings(); !loaded) return std::unexpected(loaded.error());
  UserSettings patched;
  {
    std::unique_lock lock(mutex_);
    apply_patch(settings_, patch);
    if (auto valid = validate_settings(settings_); !valid) return std::unexpected(valid.error());
    patched = settings_;
  }
  // save_settings_file locks mutex_ itself, so the block above has to end first, or this thread
  // would wait on itself.
  if (auto saved = save_settings_file(patched); !saved) return std::unexpected(saved.error());
  return patched;
}

std::expected<SettingsManager, AppError> new_settings_manager() {
  auto dir = px::config_dir();
  if (!dir) return std::unexpected(dir.error());
  return SettingsManager(*dir / kSettingsFileName, *dir / kSettingsBackupName);
}

std::expected<SettingsManager, AppError> settings_manager_for_command() {
  auto manager = new_settings_manager();
  if (!manager) return std::unexpected(px::runtime_error_with_display(manager.error()));
  return manager;
}

// Each load_user_settings call builds a new manager with its own mutex_, so it takes a lock shared
// by the whole process to keep two calls apart. The lock is not recursive: a caller that holds it
// must not call load_user_settings.
std::mutex& settings_operation_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<UserSettings, AppError> load_user_settings() {
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  auto loaded = manager->load_settings();
  if (!loaded) return std::unexpected(px::runtime_error_with_display(loaded.error()));
  return loaded;
}

}  // namespace px::config::settings
