#include "px/utils/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace px {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::string describe_byte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02X}", c);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::string out;
  out.resize((n + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
    o += 4;
  }
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) {
    return std::unexpected(fmt::format("invalid Base64 length {}: not a multiple of 4", n));
  }
  std::size_t padding = 0;
  if (n > 0 && text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;

  std::string out;
  out.reserve(n / 4 * 3);
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      const std::uint8_t d = kDecode[c];
      if (d == kPad) {
        if (!last || j < 4 - padding) {
          return std::unexpected(fmt::format("misplaced padding at offset {}", i + j));
        }
        v <<= 6;
        continue;
      }
      if (d == kInvalid) {
        return std::unexpected(
            fmt::format("invalid Base64 character {} at offset {}", describe_byte(c), i + j));
      }
      v = (v << 6) | d;
    }
    out.push_back(static_cast<char>(v >> 16));
    if (last && padding == 2) {
      if ((v & 0xFFFF) != 0) return std::unexpected(std::string("non-zero trailing bits"));
      break;
    }
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (last && padding == 1) {
      if ((v & 0xFF) != 0) return std::unexpected(std::string("non-zero trailing bits"));
      break;
    }
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace px
