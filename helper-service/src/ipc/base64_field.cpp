/*
 * Converts between bytes and padded base64 in the standard alphabet, and reads a field as base64
 * that must hold UTF-8. The decoder takes whole quads in a plain loop and keeps the last one
 * apart, since padding may stand only there. Decoding ends at the first fault found, so the order
 * of the checks decides which error is reported.
 */
#include "ipc/base64_field.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace pexora::helper {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Inverts kAlphabet at compile time. Values stop at 63, so kInvalid cannot be mistaken for one.
// '=' stays invalid too, which is why padding before the last quad is refused as an invalid byte.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

// Goes through an unsigned type, so that a byte from 0x80 up cannot become a negative table index.
std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

}  // namespace

std::string base64_error_text(const Base64Error& error) {
  struct Visitor {
    std::string operator()(const Base64InvalidByte& e) const {
      return "Invalid symbol " + std::to_string(e.byte) + ", offset " + std::to_string(e.offset) +
             ".";
    }
    std::string operator()(const Base64InvalidLength& e) const {
      return "Invalid input length: " + std::to_string(e.symbols);
    }
    std::string operator()(const Base64InvalidLastSymbol& e) const {
      return "Invalid last symbol " + std::to_string(e.byte) + ", offset " +
             std::to_string(e.offset) + ".";
    }
    std::string operator()(const Base64InvalidPadding&) const { return "Invalid padding"; }
  };
  return std::visit(Visitor{}, error);
}

std::expected<std::string, Base64Error> base64_decode_standard(std::string_view text) {
  const std::size_t size = text.size();
  const std::size_t rem = size % 4;

  // A lone stray byte at the end (a line feed, say) is named first.
  if (rem == 1) {
    const std::uint8_t last = byte_at(text, size - 1);
    // "QUJD\n" is reported as byte 10 at offset 4, even if an earlier byte is bad as well. A stray
    // valid symbol or '=' passes here and is refused in the last quad.
    if (last != kPad && kTable[last] == kInvalid)
      return std::unexpected(Base64InvalidByte{size - 1, last});
  }

  // Whole quads before the last one, which may carry padding.
  std::size_t body = size - rem;
  // Size 8 leaves a body of 4, as does size 6; empty input leaves 0.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::string out;
  out.reserve(size / 4 * 3 + 3);
  for (std::size_t quad = 0; quad < body; quad += 4) {
    std::uint32_t bits = 0;
    for (std::size_t i = quad; i < quad + 4; ++i) {
      const std::uint8_t value = kTable[byte_at(text, i)];
      if (value == kInvalid) return std::unexpected(Base64InvalidByte{i, byte_at(text, i)});
      bits = (bits << 6) | value;
    }
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    out.push_back(static_cast<char>(bits & 0xFF));
  }

  // The last quad: symbols, then padding only.
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> values{};
  for (std::size_t k = 0; body + k < size; ++k) {
    const std::uint8_t b = byte_at(text, body + k);
    if (b == kPad) {
      // A quad needs two symbols to carry even one byte, so '=' cannot be its first or second
      // character.
      if (k < 2) return std::unexpected(Base64InvalidByte{body + k, b});
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding blames the first '=': "QQ=Q" is reported at offset 2, not 3.
    if (padding > 0)
      return std::unexpected(
          Base64InvalidByte{body + first_padding, static_cast<std::uint8_t>(kPad)});
    last_symbol = b;
    const std::uint8_t value = kTable[b];
    if (value == kInvalid) return std::unexpected(Base64InvalidByte{body + k, b});
    values[symbols++] = value;
  }
  // One symbol holds just 6 bits, less than a byte: "Q" alone is an invalid length of 1. Empty
  // input is exempt and decodes to nothing.
  if (size > 0 && symbols < 2) return std::unexpected(Base64InvalidLength{body + symbols});
  // Missing padding is refused: "QUI" has three symbols and no '='.
  if ((padding + symbols) % 4 != 0) return std::unexpected(Base64InvalidPadding{});

  // 2, 3 or 4 symbols give 1, 2 or 3 bytes. The symbols are packed from the top bit down, and
  // absent ones count as zero.
  const std::size_t tail_bytes = symbols * 6 / 8;
  std::uint32_t tail = (std::uint32_t{values[0]} << 26) | (std::uint32_t{values[1]} << 20) |
                       (std::uint32_t{values[2]} << 14) | (std::uint32_t{values[3]} << 8);
  const std::uint32_t unused = tail_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (tail_bytes * 8);
  // Bits below the last whole byte must be zero, so that each byte string has just one accepted
  // spelling. "QUI=" decodes to "AB", but "QUJ=" sets a leftover bit and is refused at offset 2.
  if ((tail & unused) != 0)
    return std::unexpected(Base64InvalidLastSymbol{body + symbols - 1, last_symbol});
  for (std::size_t i = 0; i < tail_bytes; ++i) {
    out.push_back(static_cast<char>(tail >> 24));
    tail <<= 8;
  }
  return out;
}

std::string base64_encode_standard(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (std::uint32_t{byte_at(bytes, i)} << 16) |
                               (std::uint32_t{byte_at(bytes, i + 1)} << 8) | byte_at(bytes, i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(bits >> shift) & 0x3F]);
  }
  // One or two bytes remain, filled up with zero bits as the decoder demands: "A" (0x41) gives 16
  // and 16, so "QQ==".
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t bits = std::uint32_t{byte_at(bytes, i)} << 16;
    if (left == 2) bits |= std::uint32_t{byte_at(bytes, i + 1)} << 8;
    out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(left == 2 ? kAlphabet[(bits >> 6) & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

// The two error kinds count differently: base64 offsets refer to the field, UTF-8 indexes to the
// decoded bytes. Nothing is trimmed first, so a space or line feed in the field is an error.
std::expected<std::string, std::string> decode_base64_field(std::string_view field) {
  auto bytes = base64_decode_standard(field);
  if (!bytes) return std::unexpected("Invalid base64: " + base64_error_text(bytes.error()));
  if (auto error = check_utf8(*bytes))
    return std::unexpected("Invalid UTF-8: " + utf8_error_text(*error));
  return std::move(*bytes);
}

}  // namespace pexora::helper
