// UTF-8 checks, decoding and case mapping, and the small text helpers of
// px/utils/text.h.
#include "px/utils/text.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace px {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char32_t kReplacementCharacter = 0xFFFD;

// The outcome of decoding one sequence at a position: its length and code
// point when it is well-formed; otherwise the length of its ill-formed part,
// or 0 when the input ends before the sequence is complete.
struct Step {
  bool ok;
  std::size_t len;
  char32_t cp = 0;
};

Step decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {true, 1, lead};
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {false, 0};
    const std::uint8_t b = byte(i + k);
    // Only the second byte has a narrowed range.
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {false, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, need + 1, cp};
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decode_at(bytes, i);
    if (!step.ok) {
      Utf8Error error;
      error.valid_up_to = i;
      if (step.len != 0) error.error_len = step.len;
      return error;
    }
    i += step.len;
  }
  return std::nullopt;
}

Utf8Char decode_utf8(std::string_view bytes, std::size_t at) noexcept {
  const Step step = decode_at(bytes, at);
  if (step.ok) return {step.cp, step.len, true};
  // An incomplete sequence runs to the end of the input.
  return {kReplacementCharacter, step.len == 0 ? bytes.size() - at : step.len, false};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.well_formed) {
      out.append(bytes.substr(i, c.length));
    } else {
      out.append(kReplacement);
    }
    i += c.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_length(std::string_view bytes) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); i += decode_utf8(bytes, i).length) ++n;
  return n;
}

// ---- case mapping ----------------------------------------------------------

namespace {

// Every code point from first to last, in steps of stride, maps to itself
// plus delta.
struct CaseRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// A full mapping longer than one character.
struct LongForm {
  char32_t cp;
  std::string_view text;
};

#include "case_tables.inc"

template <std::size_t N>
char32_t map_simple(const CaseRange (&table)[N], char32_t cp) noexcept {
  // The last run that starts at or before cp.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const CaseRange& r) { return c < r.first; });
  if (it == std::begin(table)) return cp;
  const CaseRange& r = *(it - 1);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

template <std::size_t N>
std::string_view long_form(const LongForm (&table)[N], char32_t cp) noexcept {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                    [](const LongForm& f, char32_t c) { return f.cp < c; });
  return it != std::end(table) && it->cp == cp ? it->text : std::string_view{};
}

template <std::size_t R, std::size_t L>
std::string map_case(std::string_view text, const CaseRange (&ranges)[R],
                     const LongForm (&long_forms)[L]) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.well_formed) {
      out.append(text.substr(i, c.length));
    } else if (const std::string_view longer = long_form(long_forms, c.code_point);
               !longer.empty()) {
      out.append(longer);
    } else {
      append_utf8(out, map_simple(ranges, c.code_point));
    }
    i += c.length;
  }
  return out;
}

}  // namespace

char32_t simple_lower(char32_t cp) noexcept {
  return map_simple(kLowerRanges, cp);
}

char32_t simple_upper(char32_t cp) noexcept {
  return map_simple(kUpperRanges, cp);
}

std::string unicode_lower(std::string_view text) {
  return map_case(text, kLowerRanges, kLongLower);
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, kUpperRanges, kLongUpper);
}

// ---- white space -----------------------------------------------------------

bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text, 0);
    if (!c.well_formed || !is_unicode_space(c.code_point)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is no continuation
    // byte (a character has at most three of them).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Char c = decode_utf8(text, start);
    if (!c.well_formed || start + c.length != text.size() || !is_unicode_space(c.code_point)) {
      break;
    }
    text.remove_suffix(c.length);
  }
  return text;
}

namespace {

void escape_valid(std::string& out, std::string_view valid) {
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
}

// The path in double quotes with quotes, backslashes and control characters
// escaped, and bytes that are not UTF-8 shown as \xNN.
}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto bad = find_utf8_error(text);
    if (!bad) {
      escape_valid(out, text);
      break;
    }
    escape_valid(out, text.substr(0, bad->valid_up_to));
    const std::size_t len = bad->error_len.value_or(text.size() - bad->valid_up_to);
    for (std::size_t i = 0; i < len; ++i) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[bad->valid_up_to + i]));
    }
    text.remove_prefix(bad->valid_up_to + len);
  }
  out += '"';
  return out;
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {
constexpr char lower_ascii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

std::string_view trim_ascii(std::string_view text) noexcept {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace px
