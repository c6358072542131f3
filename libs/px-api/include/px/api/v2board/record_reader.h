// The one reader of the panel's records. A record arrives as a JSON object
// (unknown keys skipped, required keys tested after the last member) or as
// an array by position; it is read from an already parsed answer or from the
// JSON text the response cache keeps, which goes through the strict reader
// (a key given twice is refused there). Field rules are lenient where the
// panel is known to vary (numbers sent as texts) and strict for texts.
// Writers give compact JSON with every field in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "px/utils/strict_json.h"
#include "px/utils/value_errors.h"

namespace px::api::records {

using Json = nlohmann::ordered_json;
using Status = std::expected<void, std::string>;

// ---- Field rules ----

// lenient_int_from_value, none giving 0. Never fails.
std::int64_t lenient_int(const Json& value);
// null → none, else lenient_int_from_value. Never fails.
std::optional<std::int64_t> lenient_opt_int(const Json& value);
// Booleans; non-zero integers; floats rounding to non-zero; the texts "true",
// "yes", "1" in any letter case (not trimmed). Everything else false.
bool lenient_flag(const Json& value);
// null → none; a number; a text that is a float in full (no trimming).
std::optional<double> lenient_opt_float(const Json& value);
// A JSON string, else an invalid-type error.
std::expected<std::string, std::string> strict_text(const Json& value);
// null → none, a JSON string, else an invalid-type error.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& value);
// The string elements of an array (others dropped); none for a non-array.
std::optional<std::vector<std::string>> tag_list(const Json& value);
// The integers of an array: JSON integers in range and texts of an optional
// sign and digits; others dropped. None for a non-array.
std::optional<std::vector<std::int64_t>> int_list(const Json& value);
// A JSON integer in range, else an error (no texts, no floats).
std::expected<std::int64_t, std::string> strict_i64(const Json& value);
std::expected<std::optional<std::int64_t>, std::string> strict_opt_i64(const Json& value);
std::expected<std::int32_t, std::string> strict_i32(const Json& value);
std::expected<std::optional<std::int32_t>, std::string> strict_opt_i32(const Json& value);
// A boolean, or an integer (non-zero is true).
std::expected<bool, std::string> int_or_bool(const Json& value);

// ---- Record forms ----

template <typename R>
struct FieldSpec {
  std::string_view key;
  std::string_view alias;  // a second name of the same field, or empty
  bool required = false;
  Status (*read)(const Json& value, R& record) = nullptr;
};

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);

// Reads one record from a value; name is the struct name in error texts.
template <typename R>
std::expected<R, std::string> read_record(const Json& value, std::string_view name,
                                          std::span<const FieldSpec<R>> fields) {
  R record{};
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) continue;
        if (seen[i]) return std::unexpected(duplicate_field(fields[i].key));
        seen[i] = true;
        if (auto ok = fields[i].read(*it, record); !ok) return std::unexpected(ok.error());
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return std::unexpected(missing_field(fields[i].key));
    }
    return record;
  }
  if (value.is_array()) {
    std::size_t needed = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required) needed = i + 1;
    }
    const std::string expected =
        "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements";
    if (value.size() < needed) return std::unexpected(invalid_length(value.size(), expected));
    if (value.size() > fields.size()) {
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = fields[i].read(value[i], record); !ok) return std::unexpected(ok.error());
    }
    return record;
  }
  return std::unexpected(px::invalid_type(value, "struct " + std::string(name)));
}

// A list: one JSON array, each element one record; the first failure fails all.
template <typename R, typename ReadOne>
std::expected<std::vector<R>, std::string> read_list(const Json& value, ReadOne&& read_one) {
  if (!value.is_array()) return std::unexpected(px::invalid_type(value, "a sequence"));
  std::vector<R> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto record = read_one(element);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// The strict reader's value of one JSON text, or its error with line and column.
std::expected<Json, std::string> parse_text(std::string_view text);

// Compact JSON; never fails (bytes that are not UTF-8 would be replaced).
std::string dump(const Json& value);

template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// ---- Binding rules to members ----

template <typename R, std::int64_t R::*M>
Status lenient_int_into(const Json& v, R& r) {
  r.*M = lenient_int(v);
  return {};
}
template <typename R, std::optional<std::int64_t> R::*M>
Status lenient_opt_int_into(const Json& v, R& r) {
  r.*M = lenient_opt_int(v);
  return {};
}
template <typename R, bool R::*M>
Status lenient_flag_into(const Json& v, R& r) {
  r.*M = lenient_flag(v);
  return {};
}
template <typename R, std::optional<double> R::*M>
Status lenient_opt_float_into(const Json& v, R& r) {
  r.*M = lenient_opt_float(v);
  return {};
}
template <typename R, std::string R::*M>
Status strict_text_into(const Json& v, R& r) {
  auto text = strict_text(v);
  if (!text) return std::unexpected(std::move(text.error()));
  r.*M = std::move(*text);
  return {};
}
template <typename R, std::optional<std::string> R::*M>
Status optional_text_into(const Json& v, R& r) {
  auto text = optional_text(v);
  if (!text) return std::unexpected(std::move(text.error()));
  r.*M = std::move(*text);
  return {};
}
template <typename R, std::int64_t R::*M>
Status strict_i64_into(const Json& v, R& r) {
  auto n = strict_i64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  r.*M = *n;
  return {};
}
template <typename R, std::optional<std::int64_t> R::*M>
Status strict_opt_i64_into(const Json& v, R& r) {
  auto n = strict_opt_i64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  r.*M = *n;
  return {};
}
template <typename R, std::int32_t R::*M>
Status strict_i32_into(const Json& v, R& r) {
  auto n = strict_i32(v);
  if (!n) return std::unexpected(std::move(n.error()));
  r.*M = *n;
  return {};
}
template <typename R, std::optional<std::int32_t> R::*M>
Status strict_opt_i32_into(const Json& v, R& r) {
  auto n = strict_opt_i32(v);
  if (!n) return std::unexpected(std::move(n.error()));
  r.*M = *n;
  return {};
}

}  // namespace px::api::records
