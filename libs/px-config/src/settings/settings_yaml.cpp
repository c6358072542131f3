// The settings file: read through the YAML document model, written in the
// file's fixed layout by the YAML emitter.
#include <limits>

#include <fmt/format.h>

#include "fields.h"
#include "px/config/settings/settings.h"
#include "px/config/yaml/node.h"
#include "px/utils/value_errors.h"

namespace px::config::settings {
namespace {

using detail::IsRecord;
using detail::Record;
using yaml::Node;

// i32 is the fallthrough, so another integer type needs its own line here or its errors would say
// i32.
template <typename T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  return "i32";
}

// How a YAML value is named in a reader's message.
std::string describe(const Node& n) {
  if (n.is_sequence()) return "sequence";
  if (n.is_mapping()) return "map";
  switch (n.resolve()) {
    case yaml::Resolved::Null:
      return "null";
    case yaml::Resolved::Bool:
      return fmt::format("boolean `{}`", *n.as_bool());
    case yaml::Resolved::Int:
      return fmt::format("integer `{}`", n.scalar_text());
    case yaml::Resolved::Float:
      return fmt::format("floating point `{}`", n.scalar_text());
    case yaml::Resolved::String:
      break;
  }
  return px::describe_value(Json(n.scalar_text()));
}

ReadError error_at(const Node& n, std::string_view path, std::string_view message) {
  yaml::Mark m = n.mark();
  std::string text = path.empty() ? std::string(message) : fmt::format("{}: {}", path, message);
  if (m.line == 0) return {std::move(text), std::nullopt};
  return {fmt::format("{} at line {} column {}", text, m.line, m.column), m.line};
}

std::string join_path(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

// Takes a scalar only if it resolves to an integer, then compares it with T's range in 64 bits, so
// the final cast cannot change the value. For u8 the range is 0 to 255, so 300 is refused as an
// invalid value. A number for which as_int gives nothing is refused the same way.
template <typename T>
std::expected<T, ReadError> read_integer(const Node& n, std::string_view path) {
  constexpr std::string_view name = int_name<T>();
  if (!n.is_scalar() || n.resolve() != yaml::Resolved::Int) {
    return std::unexpected(error_at(n, path, px::invalid_type_text(describe(n), name)));
  }
  auto value = n.as_int();
  if (!value || *value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      *value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::unexpected(error_at(
        n, path, fmt::format("invalid value: integer `{}`, expected {}", n.scalar_text(), name)));
  }
  return static_cast<T>(*value);
}

// Declared ahead because read_value and read_record call each other: a field that is itself a
// record recurses.
template <typename S>
std::expected<S, ReadError> read_record(const Node& n, std::string_view path);

template <typename T>
std::expected<T, ReadError> read_value(const Node& n, std::string_view path) {
  if constexpr (IsRecord<T>::value) {
    return read_record<T>(n, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!n.is_scalar()) {
      return std::unexpected(error_at(n, path, px::invalid_type_text(describe(n), "a string")));
    }
    // A scalar is taken by its text whatever it resolves to, so an unquoted 123 or true is
    // accepted as a string.
    return n.scalar_text();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!n.is_scalar() || n.resolve() != yaml::Resolved::Bool) {
      return std::unexpected(error_at(n, path, px::invalid_type_text(describe(n), "a boolean")));
    }
    return *n.as_bool();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // A list key with nothing after it gives an empty list in place of the default, whereas a
    // missing key keeps the default.
    if (n.is_empty_plain()) return std::vector<std::string>{};
    if (!n.is_sequence()) {
      return std::unexpected(error_at(n, path, px::invalid_type_text(describe(n), "a sequence")));
    }
    std::vector<std::string> out;
    out.reserve(n.size());
    for (const Node& item : n.items()) {
      // Items are read under the list's own path, so an error names the list and not the item's
      // index.
      auto text = read_value<std::string>(item, path);
      if (!text) return std::unexpected(text.error());
      out.push_back(std::move(*text));
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    if (n.is_null()) return std::optional<std::int32_t>{};
    auto v = read_integer<std::int32_t>(n, path);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int32_t>{*v};
  } else {
    return read_integer<T>(n, path);
  }
}

// Starts from the defaults and overwrites only the fields the file names, so a missing key keeps
// its default. Keys that match no field, and keys that are not scalars, are skipped without an
// error. The first error ends the read and the partly filled record is dropped.
template <typename S>
std::expected<S, ReadError> read_record(const Node& n, std::string_view path) {
  // "section:" with nothing after it is a record with every field missing.
  if (n.is_empty_plain()) return Record<S>::make_default();
  if (!n.is_mapping()) {
    return std::unexpected(error_at(
        n, path, px::invalid_type_text(describe(n), fmt::format("struct {}", Record<S>::name))));
  }
  S out = Record<S>::make_default();
  // One bit per field index. test and set throw for an index of 16 or more, so a record with more
  // than 16 fields needs a wider bitset.
  std::bitset<16> seen;
  for (const auto& [key, value] : n.entries()) {
    if (!key.is_scalar()) continue;
    // The callback's return value only says whether to go on to the next field, so an error leaves
    // it through this variable.
    std::optional<ReadError> error;
    detail::for_each_field<S>([&](std::size_t i, const auto& f) {
      if (key.scalar_text() != f.name) return true;
      if (seen.test(i)) {
        error = error_at(key, path, fmt::format("duplicate field `{}`", f.name));
        return false;
      }
      seen.set(i);
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      auto read = read_value<T>(value, join_path(path, f.name));
      if (!read) {
        error = read.error();
        return false;
      }
      out.*(f.member) = std::move(*read);
      return false;  // found: no other field has this name
    });
    if (error) return std::unexpected(*error);
  }
  return out;
}

// The counterpart of read_value: a field type added to one needs a matching branch in the other.
// Keys are set in the order for_each_field visits them.
template <typename T>
Node to_node(const T& v) {
  if constexpr (IsRecord<T>::value) {
    Node out = Node::mapping();
    detail::for_each_field<T>([&](std::size_t, const auto& f) {
      out.set(f.name, to_node(v.*(f.member)));
      return true;
    });
    return out;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Node::text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Node::boolean(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    Node seq = Node::sequence();
    for (const auto& item : v) seq.push_back(Node::text(item));
    return seq;
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    return v ? Node::integer(*v) : Node::null();
  } else {
    return Node::integer(static_cast<std::int64_t>(v));
  }
}

}  // namespace

// The root is read with an empty path, so error paths begin at a top-level key. A parse error
// carries a line only when the parser marked one.
std::expected<UserSettings, ReadError> read_settings_yaml(std::string_view text) {
  auto doc = yaml::parse_document(text);
  if (!doc) {
    std::optional<std::uint64_t> line;
    if (doc.error().mark) line = doc.error().mark->line;
    return std::unexpected(ReadError{doc.error().to_string(), line});
  }
  return read_record<UserSettings>(*doc, "");
}

std::string write_settings_yaml(const UserSettings& settings) {
  yaml::EmitOptions options;
  // Other programs and people read the file too: every reader must see the
  // same texts that our own core-schema reader sees.
  options.any_reader = true;
  return yaml::emit(to_node(settings), options);
}

}  // namespace px::config::settings
