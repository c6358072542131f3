// Building and reading the small records of the core configuration as YAML
// nodes. Writers append keys in record order (each key once, so no search);
// readers follow the rules of our own files: unknown keys ignored, optional
// keys missing or null, a known key given twice refused.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/config/yaml/node.h"

namespace px::config::mihomo::detail {

using yaml::Node;

inline void put(Node& map, std::string_view key, Node value) {
  map.entries().emplace_back(Node::text(std::string(key)), std::move(value));
}

inline Node text_list(const std::vector<std::string>& items) {
  Node seq = Node::sequence();
  seq.items().reserve(items.size());
  for (const auto& item : items) seq.push_back(Node::text(item));
  return seq;
}

inline void put_text(Node& map, std::string_view key, const std::optional<std::string>& value) {
  if (value) put(map, key, Node::text(*value));
}
inline void put_bool(Node& map, std::string_view key, const std::optional<bool>& value) {
  if (value) put(map, key, Node::boolean(*value));
}
inline void put_uint(Node& map, std::string_view key, const std::optional<std::uint32_t>& value) {
  if (value) put(map, key, Node::unsigned_integer(*value));
}
inline void put_list(Node& map, std::string_view key,
                     const std::optional<std::vector<std::string>>& value) {
  if (value) put(map, key, text_list(*value));
}

// " at line L column C" for a node read from text, else nothing.
std::string where(const Node& node);

// A mapping to read: refuses a known key given twice, finds keys by name.
class FieldReader {
 public:
  // Fails when node is not a mapping or repeats one of the known keys.
  static std::expected<FieldReader, std::string> open(
      const Node& node, std::string path, std::initializer_list<std::string_view> known);

  // The value, or none when the key is missing or null.
  const Node* get(std::string_view key) const;
  // The dotted path of a key, for error texts.
  std::string path_of(std::string_view key) const;

  std::expected<bool, std::string> required_bool(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<std::vector<std::string>>, std::string> optional_list(
      std::string_view key) const;

 private:
  FieldReader(const Node& node, std::string path) : node_(&node), path_(std::move(path)) {}

  const Node* node_;
  std::string path_;
};

}  // namespace px::config::mihomo::detail
