// Text helpers of the service's protocol, on the standard library alone:
// UTF-8 checks with the error positions the protocol reports, the lossy
// reading of request bytes, Unicode white space trimming and field splits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::helper {

// Where UTF-8 text first goes wrong: the valid prefix's length, and the
// length of the ill-formed sequence there (none when the text ends inside a
// sequence that was well-formed so far).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// The first error of bytes read as UTF-8; none when they are well-formed.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I".
std::string utf8_error_text(const Utf8Error& error);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Well-formed UTF-8 without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Every field between separators, empty ones included ("" gives one field).
std::vector<std::string_view> split_fields(std::string_view text, char separator);

// ASCII letters compared without regard to case; other bytes exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace pexora::helper
