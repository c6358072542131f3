/*
 * Reads, replaces, patches, imports and exports the user settings, and keeps the window geometry
 * inside the same record. Apart from get_settings, which leaves the work to load_user_settings,
 * each command takes settings_operation_lock, obtains a manager and holds the lock until its loads
 * and saves are done. A failure to obtain the manager is passed on unchanged, while a failed load,
 * save or update is first converted to an AppError.
 */
#include "commands/config/settings_commands.h"

#include <mutex>

#include <fmt/format.h>

#include "px/config/settings/settings_manager.h"

namespace pexora::commands {
namespace {

using px::AppError;
using px::config::settings::load_user_settings;
using px::config::settings::settings_manager_for_command;
using px::config::settings::settings_operation_lock;

}  // namespace

std::expected<app::Json, AppError> get_settings() {
  auto settings = load_user_settings();
  if (!settings) return std::unexpected(settings.error());
  return px::config::settings::to_json(*settings);
}

// Writes the given record whole, without loading or merging what is stored. For a change to some
// settings only, patch_settings is the command to use.
std::expected<void, AppError> save_settings(UserSettings settings) {
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  if (auto saved = manager->save_settings_file(settings); !saved) {
    return std::unexpected(px::runtime_error_with_display(saved.error()));
  }
  return {};
}

std::expected<app::Json, AppError> reset_settings() {
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  UserSettings defaults = px::config::settings::default_user_settings();
  if (auto saved = manager->save_settings_file(defaults); !saved) {
    return std::unexpected(px::runtime_error_with_display(saved.error()));
  }
  // Reached only after the save succeeded, so the reply is the record that was handed to the file,
  // with no second read.
  return px::config::settings::to_json(defaults);
}

std::expected<std::string, AppError> export_settings() {
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  auto loaded = manager->load_settings();
  if (!loaded) return std::unexpected(px::runtime_error_with_display(loaded.error()));
  return px::config::settings::export_settings_text(*loaded);
}

std::expected<app::Json, AppError> import_settings(std::string json) {
  // Parsing comes before the lock, so malformed text fails without touching the stored settings or
  // making other commands wait.
  auto settings = px::config::settings::user_settings_from_json_text(json);
  if (!settings) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to parse settings: {}", settings.error())));
  }
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  if (auto saved = manager->save_settings_file(*settings); !saved) {
    return std::unexpected(px::runtime_error_with_display(saved.error()));
  }
  return px::config::settings::to_json(*settings);
}

std::expected<app::Json, AppError> patch_settings(SettingsPatch patch) {
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  // The lock covers the manager's whole update. The reply is the full updated record, not the
  // patch, so the caller sees the settings it did not send as well.
  auto updated = manager->update_settings(std::move(patch));
  if (!updated) return std::unexpected(px::runtime_error_with_display(updated.error()));
  return px::config::settings::to_json(*updated);
}

std::expected<void, AppError> save_window_state(WindowState state) {
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  // The geometry is one member of the settings, so the full record is loaded, changed and saved
  // under a single lock. Without the load the other settings would be lost, and without the shared
  // lock a save made by another command in between would be undone. A failed load returns before
  // anything is written.
  auto loaded = manager->load_settings();
  if (!loaded) return std::unexpected(px::runtime_error_with_display(loaded.error()));
  loaded->ui.window_state = state;
  if (auto saved = manager->save_settings_file(*loaded); !saved) {
    return std::unexpected(px::runtime_error_with_display(saved.error()));
  }
  return {};
}

std::expected<app::Json, AppError> get_window_state() {
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  auto loaded = manager->load_settings();
  if (!loaded) return std::unexpected(px::runtime_error_with_display(loaded.error()));
  return px::config::settings::to_json(loaded->ui.window_state);
}

}  // namespace pexora::commands
