/*
 * Converts the site document and its nested records between JSON and their structs. Reading checks
 * each record for being an object, walks its members and skips unknown keys; the first wrong value
 * ends the whole read with an error text. Switches are the exception: lenient_bool turns any value
 * into true or false. The to_json functions write keys the readers accept, with null for an absent
 * value, so write_oss_config produces text that read_oss_config_text can read again.
 */
#include <cmath>

#include <fmt/format.h>

#include "px/api/oss.h"
#include "px/utils/strict_json.h"
#include "px/utils/value_errors.h"

namespace px::api {
namespace {

using Result = std::expected<void, std::string>;

std::string duplicate(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// There are three outcomes: null gives an empty optional, a string gives its text, and any other
// type gives an error. The outer expected carries the error, the inner optional the absence.
std::expected<std::optional<std::string>, std::string> optional_text(const OrderedJson& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

// Unlike optional_text, null is an error here.
std::expected<std::string, std::string> required_text(const OrderedJson& v) {
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// A single item that is not a string fails the whole list; nothing is skipped.
std::expected<std::vector<std::string>, std::string> text_list(const OrderedJson& v) {
  if (!v.is_array()) return std::unexpected(px::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const OrderedJson& item : v) {
    if (!item.is_string()) return std::unexpected(px::invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The record name only serves the error text, which then says which struct was expected.
Result expect_object(const OrderedJson& v, std::string_view record) {
  if (v.is_object()) return {};
  return std::unexpected(px::invalid_type(v, fmt::format("struct {}", record)));
}

// Reads an optional nested record: null gives none.
template <typename T, typename Fn>
Result nested(const OrderedJson& v, std::optional<T>& out, Fn read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto got = read(v);
  if (!got) return std::unexpected(got.error());
  out = std::move(*got);
  return {};
}

// An absent text becomes JSON null, which optional_text reads back as absent.
OrderedJson opt(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : nullptr; }

}  // namespace

// Reads a switch from whatever type the document uses and never fails. Texts must match exactly,
// so "yes" is true while "TRUE" and "on" are false. Null, arrays and objects are false.
bool lenient_bool(const OrderedJson& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s == "true" || s == "yes" || s == "1";
  }
  // is_number_integer holds for signed and unsigned numbers alike, so the unsigned case is split
  // off before the value is read as signed.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Values beyond the signed 64-bit range count as false: 9223372036854775807 is true,
      // 9223372036854775808 is false.
      return u != 0 && u < (std::uint64_t{1} << 63);
    }
    return value.get<std::int64_t>() != 0;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Infinities, NaN and magnitudes above 2^63 count as false, in line with the integer range
    // above.
    if (!std::isfinite(d) || std::fabs(d) > 9223372036854775808.0) return false;
    // 0.5 rounds to 1 and is true, 0.4 rounds to 0 and is false, and -0.5 rounds to -1 and is
    // true.
    return std::round(d) != 0.0;  // halves away from zero
  }
  return false;
}

std::expected<BranticVersion, std::string> read_brantic_version(const OrderedJson& value) {
  if (auto ok = expect_object(value, "BranticVersion"); !ok) return std::unexpected(ok.error());
  BranticVersion out;
  for (const auto& [key, v] : value.items()) {
    // Choosing the target field by key lets the four platforms share one read and one error path;
    // a platform that is not named stays absent.
    std::optional<std::string>* field = key == "windows" ? &out.windows
                                        : key == "macos" ? &out.macos
                                        : key == "android" ? &out.android
                                        : key == "ios" ? &out.ios
                                                       : nullptr;
    if (field == nullptr) continue;
    auto text = optional_text(v);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return out;
}

// The two switches accept any value, but ip_domain and domain must be strings when present. A
// missing key leaves the struct's default.
std::expected<CustDomain, std::string> read_cust_domain(const OrderedJson& value) {
  if (auto ok = expect_object(value, "CustDomain"); !ok) return std::unexpected(ok.error());
  CustDomain out;
  for (const auto& [key, v] : value.items()) {
    if (key == "status") {
      out.status = lenient_bool(v);
    } else if (key == "open_not_safe") {
      out.open_not_safe = lenient_bool(v);
    } else if (key == "ip_domain" || key == "domain") {
      auto text = required_text(v);
      if (!text) return std::unexpected(text.error());
      (key == "domain" ? out.domain : out.ip_domain) = std::move(*text);
    }
  }
  return out;
}

std::expected<UiControl, std::string> read_ui_control(const OrderedJson& value) {
  if (auto ok = expect_object(value, "UiControl"); !ok) return std::unexpected(ok.error());
  UiControl out;
  bool support_seen = false;
  bool gift_seen = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "showSupport" || key == "show_support") {
      // The flag catches the two spellings in one object: with both "showSupport" and
      // "show_support" the read fails rather than letting the later one win. The message uses the
      // first spelling whichever was found.
      if (support_seen) return std::unexpected(duplicate("showSupport"));
      support_seen = true;
      out.show_support = lenient_bool(v);
    } else if (key == "showGiftCard" || key == "show_gift_card") {
      if (gift_seen) return std::unexpected(duplicate("showGiftCard"));
      gift_seen = true;
      out.show_gift_card = lenient_bool(v);
    }
  }
  return out;
}

// Only "domain" is required, and it may be an empty list, which select_best_api has to handle.
// Other missing keys leave the defaults of OssConfig.
std::expected<OssConfig, std::string> read_oss_config(const OrderedJson& value) {
  if (auto ok = expect_object(value, "OssConfig"); !ok) return std::unexpected(ok.error());
  OssConfig out;
  bool domain_seen = false;
  bool ui_seen = false;
  for (const auto& [key, v] : value.items()) {
    // Starts as success and is changed only by the nested records, so the check at the end of the
    // loop passes for plain fields.
    Result step;
    if (key == "domain") {
      auto list = text_list(v);
      if (!list) return std::unexpected(list.error());
      out.domain = std::move(*list);
      domain_seen = true;
    } else if (key == "api_path") {
      auto text = required_text(v);
      if (!text) return std::unexpected(text.error());
      out.api_path = std::move(*text);
    } else if (key == "version") {
      step = nested(v, out.version, read_brantic_version);
    } else if (key == "cust_domain") {
      step = nested(v, out.cust_domain, read_cust_domain);
    } else if (key == "ui_control" || key == "uiControl") {
      if (ui_seen) return std::unexpected(duplicate("ui_control"));
      // Set before the value is read, so even a null under one spelling makes the other a
      // duplicate.
      ui_seen = true;
      step = nested(v, out.ui_control, read_ui_control);
    } else {
      std::optional<std::string>* field = key == "download"        ? &out.download
                                          : key == "notes"         ? &out.notes
                                          : key == "crisp_id"      ? &out.crisp_id
                                          : key == "app_name_note" ? &out.app_name_note
                                          : key == "invite_code"   ? &out.invite_code
                                                                   : nullptr;
      if (field == nullptr) continue;
      auto text = optional_text(v);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    if (!step) return std::unexpected(step.error());
  }
  if (!domain_seen) return std::unexpected(std::string("missing field `domain`"));
  return out;
}

// Syntax errors and wrong fields both come back as plain text, so the caller sees one kind of
// failure.
std::expected<OssConfig, std::string> read_oss_config_text(std::string_view json_text) {
  auto doc = px::json::parse_strict(json_text);
  if (!doc) return std::unexpected(doc.error().to_string());
  return read_oss_config(*doc);
}

OrderedJson to_json(const BranticVersion& v) {
  OrderedJson out = OrderedJson::object();
  out["windows"] = opt(v.windows);
  out["macos"] = opt(v.macos);
  out["android"] = opt(v.android);
  out["ios"] = opt(v.ios);
  return out;
}

OrderedJson to_json(const CustDomain& d) {
  OrderedJson out = OrderedJson::object();
  out["status"] = d.status;
  out["ip_domain"] = d.ip_domain;
  out["domain"] = d.domain;
  out["open_not_safe"] = d.open_not_safe;
  return out;
}

// Writes just one of the two spellings of each key; writing both would make read_ui_control reject
// the text as a duplicate.
OrderedJson to_json(const UiControl& c) {
  OrderedJson out = OrderedJson::object();
  out["showSupport"] = c.show_support;
  out["showGiftCard"] = c.show_gift_card;
  return out;
}

OrderedJson to_json(const OssConfig& c) {
  OrderedJson out = OrderedJson::object();
  out["domain"] = c.domain;
  // An absent record is written as null, which nested turns back into an absent one.
  out["version"] = c.version ? to_json(*c.version) : OrderedJson(nullptr);
  out["download"] = opt(c.download);
  out["notes"] = opt(c.notes);
  out["crisp_id"] = opt(c.crisp_id);
  out["api_path"] = c.api_path;
  out["app_name_note"] = opt(c.app_name_note);
  out["invite_code"] = opt(c.invite_code);
  out["cust_domain"] = c.cust_domain ? to_json(*c.cust_domain) : OrderedJson(nullptr);
  out["ui_control"] = c.ui_control ? to_json(*c.ui_control) : OrderedJson(nullptr);
  return out;
}

// The indent of -1 gives compact text on one line, and non-ASCII characters are written as they
// are instead of as escapes.
std::string write_oss_config(const OssConfig& config) {
  // Texts from the network may hold invalid UTF-8; replace rather than throw.
  return to_json(config).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace px::api
