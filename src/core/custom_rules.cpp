#include "core/custom_rules.h"

#include <fmt/format.h>

#include "core/custom_rules_path.h"
#include "px/utils/atomic_file.h"
#include "px/utils/paths.h"
#include "px/utils/strict_json.h"

namespace pexora::core {
namespace {

using Json = nlohmann::ordered_json;

std::string json_type(const Json& v) {
  return v.type_name();
}

std::expected<std::vector<std::string>, std::string> read_list(const Json& v,
                                                               std::string_view key) {
  if (!v.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {} for `{}`, expected a sequence", json_type(v), key));
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) {
      return std::unexpected(
          fmt::format("invalid type: {} in `{}`, expected a string", json_type(item), key));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<CustomRules, std::string> custom_rules_from_json(const Json& v) {
  if (!v.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct CustomRules", json_type(v)));
  }
  CustomRules rules;
  for (const auto& [key, field] :
       {std::pair<std::string_view, std::vector<std::string>*>{"prepend", &rules.prepend},
        {"append", &rules.append},
        {"delete", &rules.delete_patterns}}) {
    const auto it = v.find(key);
    if (it == v.end()) {
      if (key == "delete") continue;
      return std::unexpected(fmt::format("missing field `{}`", key));
    }
    auto list = read_list(*it, key);
    if (!list) return std::unexpected(list.error());
    *field = std::move(*list);
  }
  return rules;
}

std::expected<CustomRules, std::string> parse_custom_rules(std::string_view text) {
  auto doc = px::json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  return custom_rules_from_json(*doc);
}

std::string custom_rules_to_text(const CustomRules& rules) {
  Json doc = Json::object();
  doc["prepend"] = rules.prepend;
  doc["append"] = rules.append;
  doc["delete"] = rules.delete_patterns;
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<CustomRules, px::AppError> load_custom_rules() {
  auto path = custom_rules_path();
  if (!path) return std::unexpected(px::runtime_error_from(path.error()));
  if (!px::path_exists(*path)) return CustomRules{};
  auto text = px::read_file(*path, kMaxCustomRulesBytes);
  if (!text) {
    const std::string reason =
        text.error() == std::errc::file_too_large
            ? fmt::format("file is larger than {} bytes", kMaxCustomRulesBytes)
            : text.error().message();
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to read custom rules: {}", reason)));
  }
  auto rules = parse_custom_rules(*text);
  if (!rules) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to parse custom rules: {}", rules.error())));
  }
  return std::move(*rules);
}

}  // namespace pexora::core
