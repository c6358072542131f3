// What the controller clients share: the member readers of the core's JSON
// answers (absent and null both give no value for optional fields; any other
// JSON type fails the whole read with a text naming the field) and the causes
// their errors carry.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "px/utils/app_error.h"
#include "px/utils/http.h"

namespace pexora::core::api::fields {

using Json = nlohmann::ordered_json;

inline px::CausePtr cause(std::string text) {
  return std::make_shared<const px::ErrorCause>(std::move(text));
}

// The HTTP client's description of a failed request.
inline std::string http_error_text(const px::http::Error& e) {
  return e.message.empty() ? std::string("request failed") : e.message;
}

inline std::expected<std::optional<bool>, std::string> optional_bool(const Json& o,
                                                                     std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return std::unexpected(fmt::format("\"{}\": expected a boolean", key));
  return std::optional<bool>{it->get<bool>()};
}

inline std::expected<std::optional<std::string>, std::string> optional_text(const Json& o,
                                                                            std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\": expected a string", key));
  return std::optional<std::string>{it->get<std::string>()};
}

inline std::expected<std::string, std::string> required_text(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\": expected a string", key));
  return it->get<std::string>();
}

// Absent gives an empty text; null is no text and fails like any non-string.
inline std::expected<std::string, std::string> text_or_empty(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::string();
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\": expected a string", key));
  return it->get<std::string>();
}

// A JSON integer, signed or not, that is not negative and fits T; nothing for
// any other value (fractions and numbers out of range included).
template <std::unsigned_integral T>
std::optional<T> as_unsigned(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(n);
    }
  }
  return std::nullopt;
}

}  // namespace pexora::core::api::fields
