// Values read out of YAML that other programs wrote (the core's configuration
// files, subscriptions), all under one tag policy: a tag of the YAML core
// schema ("!!int", "!!str", ...) and the non-specific "!" keep their meaning;
// any other tag ("!custom", a foreign URI) names a type this program knows
// nothing of, so it is looked through and the scalar reads as it would
// untagged ("!custom 7890" is the integer 7890, "!custom '7890'" a text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "px/config/yaml/node.h"

namespace px::yaml {

// The kind of a scalar under that policy.
Resolved read_kind(const Node& node);

// Each reader gives none for a missing node (null pointer), a collection or
// a scalar of another kind.
// The text of a scalar that reads as a text.
const std::string* read_text(const Node* node);
std::optional<bool> read_bool(const Node* node);
// Integers as Node::as_int reads them (decimal, 0x, 0o); none when they do
// not fit.
std::optional<std::int64_t> read_int(const Node* node);
std::optional<std::uint64_t> read_uint(const Node* node);
// An integer from 0 to 65535.
std::optional<std::uint16_t> read_port(const Node* node);

}  // namespace px::yaml
