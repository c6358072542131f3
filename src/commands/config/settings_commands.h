// The settings commands: the whole record, a patch, and the window geometry.
#pragma once

#include <expected>
#include <string>

#include "app/args.h"
#include "px/config/settings/settings.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/app_error.h"

namespace pexora::app {
// Each record is also read from the list of its member values in order.
template <>
struct RecordReader<px::config::settings::UserSettings> {
  static constexpr std::string_view name = "UserSettings";
  static constexpr bool accepts_list = true;
  // Has to run before the handler, which takes a finished UserSettings. A failure here is a plain
  // string, not an AppError.
  static std::expected<px::config::settings::UserSettings, std::string> read(const Json& v) {
    return px::config::settings::user_settings_from_json(v);
  }
};
// The geometry needs a reader of its own because save_window_state takes it alone, although it is
// stored as ui.window_state within the settings.
template <>
struct RecordReader<px::config::settings::WindowState> {
  static constexpr std::string_view name = "WindowState";
  static constexpr bool accepts_list = true;
  static std::expected<px::config::settings::WindowState, std::string> read(const Json& v) {
    return px::config::settings::window_state_from_json(v);
  }
};
// A patch is a type apart from UserSettings, so patch_settings gets its own parser and a partial
// change cannot be passed to save_settings by mistake.
template <>
struct RecordReader<px::config::settings::SettingsPatch> {
  static constexpr std::string_view name = "SettingsPatch";
  static constexpr bool accepts_list = true;
  static std::expected<px::config::settings::SettingsPatch, std::string> read(const Json& v) {
    return px::config::settings::settings_patch_from_json(v);
  }
};

}  // namespace pexora::app

namespace pexora::commands {

using px::config::settings::SettingsPatch;
using px::config::settings::UserSettings;
using px::config::settings::WindowState;

using px::config::settings::load_user_settings;

std::expected<app::Json, px::AppError> get_settings();
std::expected<void, px::AppError> save_settings(UserSettings settings);
// Like import_settings and patch_settings, returns the resulting record, so a caller needs no
// get_settings afterwards.
std::expected<app::Json, px::AppError> reset_settings();
std::expected<std::string, px::AppError> export_settings();
// Takes the text as one string, so no RecordReader parses the settings: the body does, and bad
// text becomes an E3003.
std::expected<app::Json, px::AppError> import_settings(std::string json);
std::expected<app::Json, px::AppError> patch_settings(SettingsPatch patch);
std::expected<void, px::AppError> save_window_state(WindowState state);
std::expected<app::Json, px::AppError> get_window_state();

}  // namespace pexora::commands
