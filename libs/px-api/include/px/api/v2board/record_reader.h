// The one reader and writer of the panel's records. Each record has one
// table of fields (key, second name, required, rule) that drives both its
// reading and its written form. A record arrives as a JSON object (unknown
// keys skipped, required keys tested after the last member) or as an array
// by position; it is read from an already parsed answer or from the JSON text
// the response cache keeps, which goes through the strict reader (a key given
// twice is refused there). Field rules are lenient where the panel is known
// to vary (numbers sent as texts) and strict for texts. The written form is
// compact JSON with every field of the table, in its order, under its key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// How one member is read from the panel's value, and its written form.
template <typename R>
struct FieldRule {
  Status (*read)(const Json& value, R& record) = nullptr;
  Json (*write)(const R& record) = nullptr;
};

// One row of a record's table; the table's order is the written order, and
// the order of the values of a record sent as an array.
template <typename R>
struct FieldSpec {
  std::string_view key;
  std::string_view alias;  // a second name of the same field, read only, or empty
  bool required = false;
  FieldRule<R> rule;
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
        if (auto ok = fields[i].rule.read(*it, record); !ok) return std::unexpected(ok.error());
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
      if (auto ok = fields[i].rule.read(value[i], record); !ok) return std::unexpected(ok.error());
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

// The record's fields in the table's order, each under its key.
template <typename R>
Json write_record(const R& record, std::span<const FieldSpec<R>> fields) {
  Json out = Json::object();
  for (const auto& field : fields) out[std::string(field.key)] = field.rule.write(record);
  return out;
}

template <typename R>
Json write_list(const std::vector<R>& records, std::span<const FieldSpec<R>> fields) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(write_record(record, fields));
  return out;
}

// ---- Binding rules to members ----

template <typename>
struct MemberPointerParts;
template <typename R, typename T>
struct MemberPointerParts<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto M>
using RecordOf = typename MemberPointerParts<decltype(M)>::Record;
template <auto M>
using MemberOf = typename MemberPointerParts<decltype(M)>::Type;

// A member's written form: its value, null for none.
template <typename T>
Json written(const T& value) {
  return Json(value);
}
template <typename T>
Json written(const std::optional<T>& value) {
  return value ? written(*value) : Json(nullptr);
}

template <auto M>
Json write_member(const RecordOf<M>& record) {
  return written(record.*M);
}

// Reads member M with rule Read: a function of the value giving the member's
// type (a rule that never fails) or an expected of it.
template <auto M, auto Read>
Status read_member(const Json& value, RecordOf<M>& record) {
  using T = MemberOf<M>;
  using Got = decltype(Read(value));
  static_assert(std::is_same_v<Got, T> || std::is_same_v<Got, std::expected<T, std::string>>,
                "the rule reads another type than the member holds");
  if constexpr (std::is_same_v<Got, T>) {
    record.*M = Read(value);
  } else {
    auto got = Read(value);
    if (!got) return std::unexpected(std::move(got.error()));
    record.*M = std::move(*got);
  }
  return {};
}

// Member M read with Read and written as it is held.
template <auto M, auto Read>
inline constexpr FieldRule<RecordOf<M>> member_rule{&read_member<M, Read>, &write_member<M>};

}  // namespace px::api::records
