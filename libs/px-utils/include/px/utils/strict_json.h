// A JSON reader for documents the program must not misread: it refuses what
// the usual reader lets through (a key given twice in one object, nesting
// without bound, content after the document, a byte order mark, integers too
// large for 64 bits) and places every fault at a line and column.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace px::json {

struct ParseError {
  std::string message;     // plain English, never a copy of the input's content
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, counted in bytes

  // "<message> at line L column C"
  std::string to_string() const;
};

// Parses exactly one JSON document (white space around it allowed). Members
// keep their order; integers stay integers (signed or unsigned as written)
// and only numbers with a fraction or exponent become floats. Containers
// nested deeper than max_depth are refused.
std::expected<nlohmann::ordered_json, ParseError> parse_strict(std::string_view text,
                                                               std::size_t max_depth = 128);

// The same, except in the object that is the value of the root's member
// `repeatable` (a map keyed by name in a peer's reply): there a key given
// twice is read as its later entry, in the place of the first.
std::expected<nlohmann::ordered_json, ParseError> parse_strict_later_wins_in(
    std::string_view text, std::string_view repeatable, std::size_t max_depth = 128);

// Where a value of a document begins, for the faults its reader finds in a
// document that parse_strict read (a value of the wrong type, out of range,
// a record without a member): the place of the value at `where` in text,
// or none when the text holds no such value.
struct Place {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, counted in bytes
};
std::optional<Place> value_place(std::string_view text,
                                 const nlohmann::ordered_json::json_pointer& where);

}  // namespace px::json
