// The readers of px/config/yaml/read.h and their one tag policy.
#include "px/config/yaml/read.h"

#include <string_view>

namespace px::yaml {
namespace {

bool honoured_tag(std::string_view tag) {
  return tag.empty() || tag == "!" || tag.starts_with("tag:yaml.org,2002:") ||
         tag.starts_with("!!");
}

// The scalar as the readers take it: node itself, or an untagged copy in
// storage when its tag is looked through.
const Node& looked_through(const Node& node, Node& storage) {
  if (!node.is_scalar() || honoured_tag(node.tag())) return node;
  storage = Node::scalar(node.scalar_text(), node.style());
  return storage;
}

}  // namespace

Resolved read_kind(const Node& node) {
  Node storage;
  return looked_through(node, storage).resolve();
}

const std::string* read_text(const Node* node) {
  if (node == nullptr || !node->is_scalar() || read_kind(*node) != Resolved::String) {
    return nullptr;
  }
  return &node->scalar_text();
}

std::optional<bool> read_bool(const Node* node) {
  if (node == nullptr) return std::nullopt;
  Node storage;
  return looked_through(*node, storage).as_bool();
}

std::optional<std::int64_t> read_int(const Node* node) {
  if (node == nullptr) return std::nullopt;
  Node storage;
  return looked_through(*node, storage).as_int();
}

std::optional<std::uint64_t> read_uint(const Node* node) {
  if (node == nullptr) return std::nullopt;
  Node storage;
  return looked_through(*node, storage).as_uint();
}

std::optional<std::uint16_t> read_port(const Node* node) {
  const auto value = read_uint(node);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace px::yaml
