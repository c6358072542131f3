/*
 * Turns settings into JSON and back, supplies their defaults, checks them and applies partial
 * changes. The field tables drive the generic templates, which recurse from the whole settings
 * down to single values. Reading starts from defaults and overwrites what the input gives; a
 * failure travels up as a Fault, and the public functions turn it into text. Reading checks only
 * types and integer ranges, so validate_settings is a separate step for callers, needed after
 * reading or patching.
 */
#include "px/config/settings/settings.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "px/utils/strict_json.h"
#include "px/utils/text.h"

#include "fields.h"
#include "os/locale_name.h"
#include "px/utils/value_errors.h"

namespace px::config::settings {
namespace {

using detail::IsRecord;
using detail::Record;

// The integer type names shown in error messages. There is no general definition, so a field of
// another integer type does not compile until it gets a name here.
template <typename T>
struct IntName;
template <>
struct IntName<std::uint8_t> {
  static constexpr std::string_view value = "u8";
};
template <>
struct IntName<std::uint16_t> {
  static constexpr std::string_view value = "u16";
};
template <>
struct IntName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct IntName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};

// An empty path means the whole document, which has no key to name.
std::string at(std::string_view message, std::string_view path) {
  if (path.empty()) return std::string(message);
  return fmt::format("{} at {}", message, path);
}

std::string join(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

// ---- JSON writing ----

template <typename T>
Json value_to_json(const T& v) {
  // Records recurse field by field, and the callback returns true each time so that no field is
  // skipped.
  if constexpr (IsRecord<T>::value) {
    Json out = Json::object();
    detail::for_each_field<T>([&](std::size_t, const auto& f) {
      out[std::string(f.name)] = value_to_json(v.*(f.member));
      return true;
    });
    return out;
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    // An empty optional is written as null, not left out, so the output has every key and reads
    // back to the same state.
    return v ? Json(*v) : Json(nullptr);
  } else {
    return Json(v);
  }
}

// ---- JSON reading ----

using Pointer = Json::json_pointer;

// Where a value stands: its dotted key for messages and its place in the
// document for finding it in the text.
struct Where {
  std::string path;
  // The empty pointer is the document root.
  Pointer pointer = Pointer("");

  // A record's member, by its key or by its index in the record's list form.
  Where member(std::string_view name) const {
    // The path is the same for both forms of a record, but the pointer follows the real structure.
    // For the proxy section the path is proxy either way, while the pointer is /proxy in an object
    // and /1 in a list.
    return {join(path, name), pointer / std::string(name)};
  }
  Where member_at(std::string_view name, std::size_t index) const {
    return {join(path, name), pointer / index};
  }
  // An item of a list member, named by the list.
  Where item(std::size_t index) const { return {path, pointer / index}; }
};

// Message and place stay apart until the top, because a caller holding the source text reports
// line and column while one holding a decoded value can give only the path.
struct Fault {
  std::string message;
  Where where;
};

std::unexpected<Fault> fault(std::string message, const Where& where) {
  return std::unexpected(Fault{std::move(message), where});
}

// The reader's message as the readers of a decoded value give it.
std::string fault_text(const Fault& f) {
  return at(f.message, f.where.path);
}

template <typename T>
std::expected<T, Fault> integer_from_json(const Json& v, const Where& where) {
  constexpr std::string_view name = IntName<T>::value;
  // The unsigned test must come first: the JSON library also counts unsigned numbers as integers,
  // and one above the int64 range would be misread by the signed branch. For u16, 65535 passes and
  // 70000 is an invalid value.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return fault(invalid_value(v, name), where);
    return static_cast<T>(v.get<std::uint64_t>());
  }
  // Only signed values get this far. For u8, -1 is below the minimum of 0 and is refused; for i32
  // it is accepted.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return fault(invalid_value(v, name), where);
    return static_cast<T>(n);
  }
  // Fractions such as 1.5, and also 1.0, are stored as floating point and end here as a wrong
  // type; nothing is rounded.
  return fault(invalid_type(v, name), where);
}

// Declared ahead because value_from_json and record_from_json call each other for nested records.
template <typename S>
std::expected<S, Fault> record_from_json(const Json& v, const Where& where);

template <typename T>
std::expected<T, Fault> value_from_json(const Json& v, const Where& where) {
  if constexpr (IsRecord<T>::value) {
    return record_from_json<T>(v, where);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fault(invalid_type(v, "a string"), where);
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fault(invalid_type(v, "a boolean"), where);
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return fault(invalid_type(v, "a sequence"), where);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The first bad item ends the read. The message names the list, while the pointer leads to
      // the item itself.
      if (!v[i].is_string()) return fault(invalid_type(v[i], "a string"), where.item(i));
      out.push_back(v[i].get<std::string>());
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    // Null is a value only for this type; the other branches refuse it as a wrong type.
    if (v.is_null()) return std::optional<std::int32_t>{};
    auto n = integer_from_json<std::int32_t>(v, where);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::int32_t>{*n};
  } else {
    return integer_from_json<T>(v, where);
  }
}

template <typename S>
std::string expected_record(std::string_view suffix = {}) {
  return fmt::format("struct {}{}", Record<S>::name, suffix);
}

template <typename S>
std::expected<S, Fault> record_from_json(const Json& v, const Where& where) {
  constexpr std::size_t n = detail::field_count<S>;
  // Members the input leaves out keep these defaults, and keys not in the table are never looked
  // at.
  S out = Record<S>::make_default();
  std::optional<Fault> error;
  if (v.is_object()) {
    detail::for_each_field<S>([&](std::size_t, const auto& f) {
      auto it = v.find(f.name);
      // Only an absent key keeps the default. A key present with null goes on to value_from_json
      // and usually fails there.
      if (it == v.end()) return true;
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      auto read = value_from_json<T>(*it, where.member(f.name));
      if (!read) {
        error = std::move(read.error());
        return false;
      }
      out.*(f.member) = std::move(*read);
      return true;
    });
  } else if (v.is_array()) {
    // A list may be shorter than the record but not longer. For GeneralSettings, a list of two
    // strings sets language and theme_mode and leaves the other five at their defaults.
    if (v.size() > n) {
      return fault(fmt::format("invalid length {}, expected {}", v.size(),
                               expected_record<S>(fmt::format(" with {} elements", n))),
                   where);
    }
    detail::for_each_field<S>([&](std::size_t i, const auto& f) {
      if (i >= v.size()) return false;
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      auto read = value_from_json<T>(v[i], where.member_at(f.name, i));
      if (!read) {
        error = std::move(read.error());
        return false;
      }
      out.*(f.member) = std::move(*read);
      return true;
    });
  } else {
    return fault(invalid_type(v, expected_record<S>()), where);
  }
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// A patch section: absent or null members are not given.
template <typename S, std::size_t N>
std::expected<std::optional<SectionPatch<S, N>>, std::string> section_patch_from_json(
    const Json* v, std::string_view path) {
  if (v == nullptr || v->is_null()) return std::optional<SectionPatch<S, N>>{};
  // The defaults are only filler: apply_section copies a member only if its bit in given is set.
  SectionPatch<S, N> patch{Record<S>::make_default(), {}};
  auto patch_name = fmt::format("struct {}Patch", Record<S>::name);
  // Unlike a full record, a patch list must have exactly N elements, so places to leave alone are
  // filled with null. The index below relies on this check.
  if (v->is_array() && v->size() != N) {
    return std::unexpected(
        at(fmt::format("invalid length {}, expected {} with {} elements", v->size(), patch_name, N),
           path));
  }
  if (!v->is_object() && !v->is_array()) {
    return std::unexpected(at(invalid_type(*v, patch_name), path));
  }
  std::string error;
  detail::for_each_field<S>([&](std::size_t i, const auto& f) {
    const Json* member = nullptr;
    if (v->is_object()) {
      auto it = v->find(f.name);
      if (it != v->end()) member = &*it;
    } else {
      member = &(*v)[i];
    }
    // Null means no change here, so this test has to come before value_from_json, which would
    // refuse null for most types.
    if (member == nullptr || member->is_null()) return true;
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    // The pointer stays at the root because patch errors are reported by path alone.
    auto read = value_from_json<T>(*member, Where{join(path, f.name)});
    if (!read) {
      error = fault_text(read.error());
      return false;
    }
    patch.values.*(f.member) = std::move(*read);
    patch.given.set(i);
    return true;
  });
  if (!error.empty()) return std::unexpected(error);
  return std::optional<SectionPatch<S, N>>{std::move(patch)};
}

template <typename S, std::size_t N>
void apply_section(S& target, const std::optional<SectionPatch<S, N>>& patch) {
  if (!patch) return;
  detail::for_each_field<S>([&](std::size_t i, const auto& f) {
    // Members without their bit keep the target's current value.
    if (patch->given.test(i)) target.*(f.member) = patch->values.*(f.member);
    return true;
  });
}

// The match is exact and case-sensitive.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

}  // namespace

GeneralSettings default_general_settings() {
  GeneralSettings g;
  const auto lang = os::locale_name();
  // Any name starting with zh selects zh-CN, so zh_TW.UTF-8 does as well. An unset variable, other
  // languages and a name that is not valid UTF-8 give en-US. The environment is read on each call,
  // so defaults can differ between runs.
  const bool chinese = lang && lang->starts_with("zh") && !px::find_utf8_error(*lang).has_value();
  g.language = chinese ? "zh-CN" : "en-US";
  return g;
}

ProxySettings default_proxy_settings() {
  ProxySettings p;
  p.bypass_list = {"localhost", "127.*", "10.*"};
  for (int second = 16; second <= 31; ++second) {
    p.bypass_list.push_back(fmt::format("172.{}.*", second));
  }
  p.bypass_list.push_back("192.168.*");
  p.bypass_list.push_back("<local>");
  return p;
}

TunSettings default_tun_settings() {
  TunSettings t;
  t.dns_hijack = {"any:53"};
  return t;
}

WindowState default_window_state() {
  return WindowState{};
}

UiSettings default_ui_settings() {
  return UiSettings{};
}

UserSettings default_user_settings() {
  // Positional, so the order must follow the members of UserSettings.
  return UserSettings{default_general_settings(), default_proxy_settings(), default_tun_settings(),
                      default_ui_settings()};
}

// Stops at the first failed rule and returns its dotted key with a message for the user. The
// readers and apply_patch do not call it, so a mixed_port of 0 is read without error and refused
// only here.
std::expected<void, AppError> validate_settings(const UserSettings& s) {
  auto fail = [](std::string_view key, std::string message) {
    return std::unexpected(AppError::e5002(std::string(key), std::move(message)));
  };
  const auto& g = s.general;
  if (!one_of(g.language, {"zh-CN", "en-US", "ja-JP", "ko-KR"}))
    return fail("general.language", fmt::format("无效的语言: {}", g.language));
  if (!one_of(g.theme_mode, {"dark", "system", "light"}))
    return fail("general.theme_mode", fmt::format("无效的主题模式: {}", g.theme_mode));
  if (!one_of(g.log_level, {"warn", "info", "error", "debug", "trace"}))
    return fail("general.log_level", fmt::format("无效的日志级别: {}", g.log_level));
  // Both ends are allowed: 1 and 365 pass, 0 and 366 fail.
  if (g.log_retention_days < 1 || g.log_retention_days > 365)
    return fail("general.log_retention_days", "日志保留天数必须在 1-365 之间");
  const auto& p = s.proxy;
  if (p.mixed_port == 0) return fail("proxy.mixed_port", "混合端口不能为 0");
  if (p.controller_port == 0) return fail("proxy.controller_port", "控制器端口不能为 0");
  // Reported on the section, since the clash belongs to two fields and neither alone is wrong.
  if (p.mixed_port == p.controller_port) return fail("proxy", "混合端口与控制器端口不能相同");
  if (!one_of(p.mode, {"global", "direct", "rule"}))
    return fail("proxy.mode", fmt::format("无效的代理模式: {}", p.mode));
  if (!one_of(s.tun.stack, {"mixed", "gvisor", "system"}))
    return fail("tun.stack", fmt::format("无效的 TUN 栈: {}", s.tun.stack));
  if (s.tun.mtu < 1280 || s.tun.mtu > 65535) return fail("tun.mtu", "MTU 必须在 1280-65535 之间");
  const auto& u = s.ui;
  if (!one_of(u.mode, {"professional", "simple"}))
    return fail("ui.mode", fmt::format("无效的 UI 模式: {}", u.mode));
  if (u.proxy_layout_column < 1 || u.proxy_layout_column > 8)
    return fail("ui.proxy_layout_column", "代理页面列数必须在 1-8 之间");
  if (!one_of(u.notice_position, {"top-left", "top-right", "bottom-left", "bottom-right"}))
    return fail("ui.notice_position", fmt::format("无效的通知位置: {}", u.notice_position));
  return {};
}

Json to_json(const UserSettings& settings) {
  return value_to_json(settings);
}

Json to_json(const WindowState& state) {
  return value_to_json(state);
}

std::string export_settings_text(const UserSettings& settings) {
  // Indents by two spaces and keeps non-ASCII text unescaped. The replace handler puts the Unicode
  // replacement character in place of invalid UTF-8, where the default handler would throw.
  return to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<UserSettings, std::string> user_settings_from_json(const Json& value) {
  auto read = record_from_json<UserSettings>(value, Where{});
  if (!read) return std::unexpected(fault_text(read.error()));
  return std::move(*read);
}

std::expected<UserSettings, std::string> user_settings_from_json_text(std::string_view text) {
  auto parsed = px::json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  auto read = record_from_json<UserSettings>(*parsed, Where{});
  if (!read) {
    const Fault& f = read.error();
    std::string out = f.message;
    // The pointer is looked up in the original text, because the parsed value holds no positions.
    // If no place is found, the message goes out without one.
    if (const auto place = px::json::value_place(text, f.where.pointer)) {
      out += fmt::format(" at line {} column {}", place->line, place->column);
    }
    if (!f.where.path.empty()) out += fmt::format(" ({})", f.where.path);
    return std::unexpected(std::move(out));
  }
  return std::move(*read);
}

std::expected<WindowState, std::string> window_state_from_json(const Json& value) {
  auto read = record_from_json<WindowState>(value, Where{});
  if (!read) return std::unexpected(fault_text(read.error()));
  return std::move(*read);
}

std::expected<SettingsPatch, std::string> settings_patch_from_json(const Json& value) {
  // The order here sets the index of each section below and its place in the list form, so names,
  // sections and the four reads must stay in step.
  std::array<std::string_view, 4> names{"general", "proxy", "tun", "ui"};
  std::array<const Json*, 4> sections{};
  if (value.is_object()) {
    // Sections not given stay null pointers, which section_patch_from_json takes as no change;
    // other keys are ignored.
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) sections[i] = &*it;
    }
  } else if (value.is_array()) {
    // All four places are required, with null for an untouched section: [null, {"mixed_port":
    // 8000}, null, null] changes one port and nothing else.
    if (value.size() != names.size()) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct SettingsPatch with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) sections[i] = &value[i];
  } else {
    return std::unexpected(invalid_type(value, "struct SettingsPatch"));
  }
  SettingsPatch patch;
  // Sections are read in order and the first error is returned, so no partly filled patch gets
  // out.
  auto general = section_patch_from_json<GeneralSettings, 7>(sections[0], "general");
  if (!general) return std::unexpected(general.error());
  auto proxy = section_patch_from_json<ProxySettings, 7>(sections[1], "proxy");
  if (!proxy) return std::unexpected(proxy.error());
  auto tun = section_patch_from_json<TunSettings, 8>(sections[2], "tun");
  if (!tun) return std::unexpected(tun.error());
  auto ui = section_patch_from_json<UiSettings, 8>(sections[3], "ui");
  if (!ui) return std::unexpected(ui.error());
  patch.general = std::move(*general);
  patch.proxy = std::move(*proxy);
  patch.tun = std::move(*tun);
  patch.ui = std::move(*ui);
  return patch;
}

// Changes settings in place without checking the result. A patch may set mixed_port to the current
// controller_port, and only a later validate_settings on the merged settings finds the clash.
void apply_patch(UserSettings& settings, const SettingsPatch& patch) {
  apply_section(settings.general, patch.general);
  apply_section(settings.proxy, patch.proxy);
  apply_section(settings.tun, patch.tun);
  apply_section(settings.ui, patch.ui);
}

}  // namespace px::config::settings
