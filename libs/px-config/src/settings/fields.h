// One table of fields per settings record drives every form of it: YAML and
// JSON reading and writing, and patches. Field order is the order written.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "px/config/settings/settings.h"
#include "px/utils/field_table.h"

namespace px::config::settings::detail {

using px::fields::field;

// Left undefined on purpose: a type without a specialisation has no name member, which is what
// IsRecord tests, so it is treated as a plain value.
template <typename S>
struct Record;

// A field's place in the tuple is more than the written order. It is also its position when the
// record is given as a JSON list and its bit in a patch's given set, so moving a field changes
// what an existing list means.
template <>
struct Record<GeneralSettings> {
  static constexpr std::string_view name = "GeneralSettings";
  // Readers start from this value, so a key left out of the JSON takes the default, here including
  // a language picked from the environment.
  static GeneralSettings make_default() { return default_general_settings(); }
  static constexpr auto fields =
      std::make_tuple(field("language", &GeneralSettings::language),
                      field("theme_mode", &GeneralSettings::theme_mode),
                      field("auto_launch", &GeneralSettings::auto_launch),
                      field("silent_start", &GeneralSettings::silent_start),
                      field("auto_connect", &GeneralSettings::auto_connect),
                      field("log_level", &GeneralSettings::log_level),
                      field("log_retention_days", &GeneralSettings::log_retention_days));
};

// The strings are the keys users write and see in error paths, such as proxy.mixed_port. They are
// separate from the C++ member names, so renaming a member need not change the stored form.
template <>
struct Record<ProxySettings> {
  static constexpr std::string_view name = "ProxySettings";
  static ProxySettings make_default() { return default_proxy_settings(); }
  static constexpr auto fields = std::make_tuple(
      field("mixed_port", &ProxySettings::mixed_port),
      field("controller_port", &ProxySettings::controller_port),
      field("allow_lan", &ProxySettings::allow_lan), field("ipv6", &ProxySettings::ipv6),
      field("mode", &ProxySettings::mode), field("system_proxy", &ProxySettings::system_proxy),
      field("bypass_list", &ProxySettings::bypass_list));
};

template <>
struct Record<TunSettings> {
  static constexpr std::string_view name = "TunSettings";
  static TunSettings make_default() { return default_tun_settings(); }
  static constexpr auto fields = std::make_tuple(
      field("enable", &TunSettings::enable), field("stack", &TunSettings::stack),
      field("auto_route", &TunSettings::auto_route),
      field("strict_route", &TunSettings::strict_route),
      field("auto_detect_interface", &TunSettings::auto_detect_interface),
      field("dns_hijack", &TunSettings::dns_hijack),
      field("interface_name", &TunSettings::interface_name), field("mtu", &TunSettings::mtu));
};

// Used on its own and as the window_state field of UiSettings. Inside a ui patch it counts as one
// value: it is read as a whole record from its defaults, so members left out there take defaults,
// not the current values.
template <>
struct Record<WindowState> {
  static constexpr std::string_view name = "WindowState";
  static WindowState make_default() { return default_window_state(); }
  static constexpr auto fields = std::make_tuple(
      field("width", &WindowState::width), field("height", &WindowState::height),
      field("x", &WindowState::x), field("y", &WindowState::y),
      field("maximized", &WindowState::maximized), field("fullscreen", &WindowState::fullscreen));
};

template <>
struct Record<UiSettings> {
  static constexpr std::string_view name = "UiSettings";
  static UiSettings make_default() { return default_ui_settings(); }
  static constexpr auto fields =
      std::make_tuple(field("mode", &UiSettings::mode),
                      field("show_traffic_graph", &UiSettings::show_traffic_graph),
                      field("show_memory_usage", &UiSettings::show_memory_usage),
                      field("show_group_icon", &UiSettings::show_group_icon),
                      field("sidebar_collapsed", &UiSettings::sidebar_collapsed),
                      field("proxy_layout_column", &UiSettings::proxy_layout_column),
                      field("notice_position", &UiSettings::notice_position),
                      field("window_state", &UiSettings::window_state));
};

// Each member is itself a record, so the generic readers and writers recurse into the section
// tables from here.
template <>
struct Record<UserSettings> {
  static constexpr std::string_view name = "UserSettings";
  static UserSettings make_default() { return default_user_settings(); }
  static constexpr auto fields = std::make_tuple(
      field("general", &UserSettings::general), field("proxy", &UserSettings::proxy),
      field("tun", &UserSettings::tun), field("ui", &UserSettings::ui));
};

// True when Record<T> is defined and has a name. The JSON code branches on it at compile time to
// choose between recursing into fields and handling a single value.
template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(Record<T>::name)>> : std::true_type {};

// The tuple size, used as the longest list accepted for a record.
template <typename S>
constexpr std::size_t field_count = std::tuple_size_v<decltype(Record<S>::fields)>;

// Calls fn(index, field) for each field in order; stops when fn returns false.
template <typename S, typename Fn>
bool for_each_field(Fn&& fn) {
  return px::fields::for_each(Record<S>::fields, std::forward<Fn>(fn));
}

// The same counts are written as the N of SectionPatch when a patch is read, where N sizes a list
// and bounds the field index. Adding a field stops the build here, as a reminder to change both
// places.
static_assert(field_count<GeneralSettings> == 7);
static_assert(field_count<ProxySettings> == 7);
static_assert(field_count<TunSettings> == 8);
static_assert(field_count<UiSettings> == 8);

}  // namespace px::config::settings::detail
