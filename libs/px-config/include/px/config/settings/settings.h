// The user settings: records, defaults, validation, and their YAML (the
// settings file) and JSON (the command interface) forms.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "px/utils/app_error.h"

namespace px::config::settings {

using Json = nlohmann::ordered_json;

struct GeneralSettings {
  std::string language;
  std::string theme_mode = "system";
  bool auto_launch = false;
  bool silent_start = false;
  bool auto_connect = false;
  std::string log_level = "info";
  std::uint32_t log_retention_days = 7;
  bool operator==(const GeneralSettings&) const = default;
};

struct ProxySettings {
  std::uint16_t mixed_port = 7890;
  std::uint16_t controller_port = 9090;
  bool allow_lan = false;
  bool ipv6 = true;
  std::string mode = "rule";
  bool system_proxy = true;
  std::vector<std::string> bypass_list;
  bool operator==(const ProxySettings&) const = default;
};

struct TunSettings {
  bool enable = false;
  std::string stack = "gvisor";
  bool auto_route = true;
  bool strict_route = true;
  bool auto_detect_interface = true;
  std::vector<std::string> dns_hijack;
  std::string interface_name = "Mihomo";
  std::uint32_t mtu = 9000;
  bool operator==(const TunSettings&) const = default;
};

// The program's own record of the main window's geometry.
struct WindowState {
  std::uint32_t width = 1000;
  std::uint32_t height = 700;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

struct UiSettings {
  std::string mode = "simple";
  bool show_traffic_graph = true;
  bool show_memory_usage = true;
  bool show_group_icon = true;
  bool sidebar_collapsed = false;
  std::uint8_t proxy_layout_column = 4;
  std::string notice_position = "top-right";
  WindowState window_state;
  bool operator==(const UiSettings&) const = default;
};

struct UserSettings {
  GeneralSettings general;
  ProxySettings proxy;
  TunSettings tun;
  UiSettings ui;
  bool operator==(const UserSettings&) const = default;
};

// A partial update of one section: the values, and which of them are given.
template <typename Section, std::size_t N>
struct SectionPatch {
  Section values;
  std::bitset<N> given;
  bool operator==(const SectionPatch&) const = default;
};

using GeneralSettingsPatch = SectionPatch<GeneralSettings, 7>;
using ProxySettingsPatch = SectionPatch<ProxySettings, 7>;
using TunSettingsPatch = SectionPatch<TunSettings, 8>;
using UiSettingsPatch = SectionPatch<UiSettings, 8>;

struct SettingsPatch {
  std::optional<GeneralSettingsPatch> general;
  std::optional<ProxySettingsPatch> proxy;
  std::optional<TunSettingsPatch> tun;
  std::optional<UiSettingsPatch> ui;
};

// Defaults. The language follows LANG each time: "zh-CN" when it begins with
// "zh", else "en-US".
GeneralSettings default_general_settings();
ProxySettings default_proxy_settings();
TunSettings default_tun_settings();
WindowState default_window_state();
UiSettings default_ui_settings();
UserSettings default_user_settings();

// The thirteen checks, in order; the first failure is E5002 with the dotted
// key and the message.
std::expected<void, AppError> validate_settings(const UserSettings& settings);

// The settings file. Reading fails with the reader's message, which carries
// the position; the line alone is in line.
struct ReadError {
  std::string message;
  std::optional<std::uint64_t> line;
};
std::expected<UserSettings, ReadError> read_settings_yaml(std::string_view text);
std::string write_settings_yaml(const UserSettings& settings);

// The JSON forms: compact reply form (key order as in the file) and the
// pretty export text.
Json to_json(const UserSettings& settings);
Json to_json(const WindowState& state);
std::string export_settings_text(const UserSettings& settings);

// JSON readers: an object (or an array listing the members in order);
// unknown keys skipped; missing members take their defaults; every member only
// in its own JSON type; no validation. Errors name the record or member.
std::expected<UserSettings, std::string> user_settings_from_json(const Json& value);
// The same from a JSON text, read strictly (px/utils/strict_json.h): every
// fault names the line and column, for a fault of a value that value's,
// followed by its dotted key.
std::expected<UserSettings, std::string> user_settings_from_json_text(std::string_view text);
std::expected<WindowState, std::string> window_state_from_json(const Json& value);
std::expected<SettingsPatch, std::string> settings_patch_from_json(const Json& value);

// Applies the given members of the patch, section by section; a given list
// or window_state replaces the whole value.
void apply_patch(UserSettings& settings, const SettingsPatch& patch);

}  // namespace px::config::settings
