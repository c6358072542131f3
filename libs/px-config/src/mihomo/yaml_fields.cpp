/*
 * Reads a YAML mapping in two stages: open checks its shape and its known keys once, then the
 * typed readers fetch values by key. Each typed reader goes through get, so a null value and a
 * missing key are handled alike. Errors are returned as text made of a dotted path, the problem
 * and the position in the source. A reader keeps only a pointer to the node, so the node must
 * outlive it.
 */
#include "yaml_fields.h"

#include <algorithm>

#include <fmt/format.h>

namespace px::config::mihomo::detail {
namespace {

std::string invalid_type(std::string_view path, std::string_view expected, const Node& node) {
  return fmt::format("{}: invalid type, expected {}{}", path, expected, where(node));
}

}  // namespace

std::string where(const Node& node) {
  const auto mark = node.mark();
  if (mark.line == 0) return {};
  return fmt::format(" at line {} column {}", mark.line, mark.column);
}

std::expected<FieldReader, std::string> FieldReader::open(
    const Node& node, std::string path, std::initializer_list<std::string_view> known) {
  if (!node.is_mapping()) {
    return std::unexpected(invalid_type(path.empty() ? "document" : path, "a mapping", node));
  }
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : node.entries()) {
    if (!key.is_scalar()) continue;
    const std::string_view name = key.scalar_text();
    // Unknown keys are skipped before the duplicate check, so an unknown key given twice passes
    // and only a repeated known key is refused.
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return std::unexpected(fmt::format("{}: duplicate field `{}`{}",
                                         path.empty() ? "document" : path, name, where(key)));
    }
    seen.push_back(name);
  }
  return FieldReader(node, std::move(path));
}

const Node* FieldReader::get(std::string_view key) const {
  const Node* value = node_->find(key);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

std::string FieldReader::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::expected<bool, std::string> FieldReader::required_bool(std::string_view key) const {
  const Node* value = get(key);
  // A key written with a null value ends here too and is reported as missing, not as a wrong type.
  // With no value to point at, the position is that of the mapping.
  if (value == nullptr) {
    return std::unexpected(fmt::format("{}: missing field `{}`{}",
                                       path_.empty() ? "document" : path_, key, where(*node_)));
  }
  const auto b = value->as_bool();
  if (!b) return std::unexpected(invalid_type(path_of(key), "a boolean", *value));
  return *b;
}

std::expected<std::optional<bool>, std::string> FieldReader::optional_bool(
    std::string_view key) const {
  const Node* value = get(key);
  if (value == nullptr) return std::nullopt;
  const auto b = value->as_bool();
  if (!b) return std::unexpected(invalid_type(path_of(key), "a boolean", *value));
  return *b;
}

std::expected<std::optional<std::string>, std::string> FieldReader::optional_text(
    std::string_view key) const {
  const Node* value = get(key);
  if (value == nullptr) return std::nullopt;
  // Any scalar passes, not just a quoted string, so an unquoted number is returned as its text.
  if (!value->is_scalar()) return std::unexpected(invalid_type(path_of(key), "a string", *value));
  return value->scalar_text();
}

std::expected<std::optional<std::vector<std::string>>, std::string> FieldReader::optional_list(
    std::string_view key) const {
  const Node* value = get(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_sequence()) {
    return std::unexpected(invalid_type(path_of(key), "a sequence of strings", *value));
  }
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Node& item : value->items()) {
    // A null item is refused, though a null in place of the whole list counts as absent. The path
    // gets [] without an index; the item's position tells which one failed.
    if (!item.is_scalar() || item.is_null()) {
      return std::unexpected(invalid_type(path_of(key) + "[]", "a string", item));
    }
    out.push_back(item.scalar_text());
  }
  return out;
}

}  // namespace px::config::mihomo::detail
