// UTF-8 checks, decoding and conversions for bytes that come from outside
// (files, paths, the network), Unicode case mapping and white space, and
// the small text helpers the rest of the program shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace px {

// Where a byte string stops being UTF-8. error_len is the length of the
// ill-formed sequence, or empty when the input ends in the middle of one.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
};

// The first place where bytes is not well-formed UTF-8, or none.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// bytes with every ill-formed sequence (each maximal ill-formed part, as
// Unicode recommends) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One character decoded by decode_utf8.
struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD for an ill-formed part
  std::size_t length = 0;   // bytes taken, at least 1
  bool well_formed = false;
};

// The character that starts at bytes[at] (at < bytes.size()). An ill-formed
// part is taken whole, as lossy_utf8 replaces it: its maximal ill-formed
// subsequence, or the rest of the input when that ends inside a sequence.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at) noexcept;

// Appends cp in UTF-8; a surrogate or a value past U+10FFFF as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The number of characters, each ill-formed part counting as one.
std::size_t utf8_length(std::string_view bytes) noexcept;

// Unicode case mapping (the tables of Unicode 14.0), the same whatever the
// process locale. A character whose full mapping is longer than one
// character takes it (ß -> SS, ŉ -> ʼN, İ -> i̇), every other one its simple
// mapping; ill-formed bytes are kept as they are. The rules that depend on a
// language or on the neighbouring text are not applied: Σ always lowers to σ.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// The simple (one-to-one) mappings; a code point without one maps to itself.
char32_t simple_lower(char32_t cp) noexcept;
char32_t simple_upper(char32_t cp) noexcept;

// Whether cp has the Unicode White_Space property.
bool is_unicode_space(char32_t cp) noexcept;
// text without Unicode white space at both ends; ill-formed bytes are none.
std::string_view trim_unicode(std::string_view text) noexcept;

// The text in double quotes, as a debug log shows it: quotes, backslashes and
// control characters escaped, bytes that are not UTF-8 written as \xNN.
std::string debug_quoted(std::string_view text);

// Letter case of ASCII letters only, so the answer never depends on the
// process locale (std::tolower does once the toolkit has called setlocale).
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// text without the ASCII white space (blank, tab, line breaks, form feed,
// vertical tab) at both ends.
std::string_view trim_ascii(std::string_view text) noexcept;

// A port written in decimal: an optional leading '+', then digits only, at
// most 65535 (0 included); none for anything else.
std::optional<std::uint16_t> parse_port_number(std::string_view text) noexcept;

}  // namespace px
