// UTF-8 checks and conversions for bytes that come from outside (files, paths).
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

// The text in double quotes, as a debug log shows it: quotes, backslashes and
// control characters escaped, bytes that are not UTF-8 written as \xNN.
std::string debug_quoted(std::string_view text);

// text without the ASCII white space (blank, tab, line breaks, form feed,
// vertical tab) at both ends.
std::string_view trim_ascii(std::string_view text) noexcept;

// A port written in decimal: an optional leading '+', then digits only, at
// most 65535 (0 included); none for anything else.
std::optional<std::uint16_t> parse_port_number(std::string_view text) noexcept;

}  // namespace px
