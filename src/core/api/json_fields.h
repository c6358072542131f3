// What the controller clients share: the member readers of the core's JSON
// answers (absent and null both give no value for optional fields; any other
// JSON type fails the whole read with a text naming the field) and the causes
// their errors carry.
#pragma once

#include <expected>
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

}  // namespace pexora::core::api::fields
