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

}  // namespace px
