/*
 * Walks UTF-8 one character at a time: sequence_width sorts a first byte, error_at checks the
 * bytes that follow it, and both check_utf8 and lossy_utf8 step on its answer, so they agree on
 * where text is ill-formed. Trimming decodes without that check and relies on well-formed input.
 * No function keeps state between calls, and the views that trimming and splitting return point
 * into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <cstdint>

namespace pexora::helper {
namespace {

// Returns 0 for a byte that cannot begin a character: a continuation byte, C0 or C1 (overlong
// forms only), or F5 and above (past U+10FFFF).
std::size_t sequence_width(unsigned char first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The second byte's range narrows for the first bytes that would otherwise
// allow overlong forms, surrogates or values past U+10FFFF.
bool second_byte_ok(unsigned char first, unsigned char second) {
  switch (first) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

// The error at index, or none when a well-formed character starts there
// (width then holds its length).
std::optional<Utf8Error> error_at(std::string_view bytes, std::size_t index, std::size_t& width) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char first = byte(index);
  width = sequence_width(first);
  if (width == 1) return std::nullopt;
  if (width == 0) return Utf8Error{index, 1};
  for (std::size_t k = 1; k < width; ++k) {
    // The end is tested before the byte is read. E2 82 at the end of the text is incomplete, while
    // E2 41 is an error of length 1: k counts the good bytes before the bad one, which may itself
    // start the next character.
    if (index + k >= bytes.size()) return Utf8Error{index, std::nullopt};
    const bool ok =
        k == 1 ? second_byte_ok(first, byte(index + 1)) : is_continuation(byte(index + k));
    if (!ok) return Utf8Error{index, k};
  }
  return std::nullopt;
}

struct Range {
  char32_t low;
  char32_t high;
};

// Unicode's White_Space property.
constexpr Range kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool is_white_space(char32_t c) {
  for (const Range& r : kWhiteSpace)
    if (c >= r.low && c <= r.high) return true;
  return false;
}

// Needs a width from 1 to 4 with that many bytes present. E2 80 83 gives 0x2000 | 0 | 3 = U+2003.
char32_t decode_at(std::string_view text, std::size_t index, std::size_t width) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
  };
  switch (width) {
    case 1:
      return byte(index);
    case 2:
      return ((byte(index) & 0x1F) << 6) | (byte(index + 1) & 0x3F);
    case 3:
      return ((byte(index) & 0x0F) << 12) | ((byte(index + 1) & 0x3F) << 6) |
             (byte(index + 2) & 0x3F);
    default:
      return ((byte(index) & 0x07) << 18) | ((byte(index + 1) & 0x3F) << 12) |
             ((byte(index + 2) & 0x3F) << 6) | (byte(index + 3) & 0x3F);
  }
}

// The start of the character that ends at end (well-formed text).
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps; the trimming loop's end > begin ensures it.
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  return start;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    std::size_t width = 1;
    if (auto error = error_at(bytes, index, width)) return error;
    index += width;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t index = 0;
  while (index < bytes.size()) {
    std::size_t width = 1;
    if (auto error = error_at(bytes, index, width)) {
      out += "\xEF\xBF\xBD";
      // One U+FFFD stands for the whole sequence, and a cut-off tail counts as one. E2 82 41
      // becomes U+FFFD and "A", since the error covers two bytes. The length is at least 1, so the
      // loop always advances.
      index += error->error_len.value_or(bytes.size() - index);
      continue;
    }
    out.append(bytes.substr(index, width));
    index += width;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t width = sequence_width(static_cast<unsigned char>(text[begin]));
    // The width and bounds tests must come before decode_at, which reads width bytes unchecked.
    if (width == 0 || begin + width > text.size() || !is_white_space(decode_at(text, begin, width)))
      break;
    begin += width;
  }
  std::size_t end = text.size();
  // Stops at begin, so text of nothing but white space yields an empty view.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!is_white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_fields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    // After a trailing separator start equals the size, where find gives npos and substr an empty
    // view: "a|" split at '|' gives "a" and "".
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal sizes also keep the index into b within range below.
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace pexora::helper
