#include "px/utils/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace px {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The outcome of decoding one sequence at a position: its length when it is
// well-formed; otherwise the length of its ill-formed part, or 0 when the
// input ends before the sequence is complete.
struct Step {
  bool ok;
  std::size_t len;
};

Step decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {true, 1};
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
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
  }
  return {true, need + 1};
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

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decode_at(bytes, i);
    if (step.ok) {
      out.append(bytes.substr(i, step.len));
      i += step.len;
    } else {
      out.append(kReplacement);
      // An incomplete sequence runs to the end of the input.
      i = step.len == 0 ? bytes.size() : i + step.len;
    }
  }
  return out;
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

std::string_view trim_ascii(std::string_view text) noexcept {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace px
