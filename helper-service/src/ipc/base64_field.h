// The Base64 fields of a START request: the standard alphabet with "="
// padding, canonical padding and no stray bits required, the bytes then
// taken as strict UTF-8. The error texts are those the desktop program's
// client already knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace pexora::helper {

struct Base64InvalidByte {
  std::size_t offset;
  std::uint8_t byte;
};
struct Base64InvalidLength {
  std::size_t symbols;  // the symbols read before the last, incomplete one
};
struct Base64InvalidLastSymbol {
  std::size_t offset;
  std::uint8_t byte;
};
struct Base64InvalidPadding {};

using Base64Error = std::variant<Base64InvalidByte, Base64InvalidLength, Base64InvalidLastSymbol,
                                 Base64InvalidPadding>;

// "Invalid symbol 33, offset 0.", "Invalid input length: 5", "Invalid last
// symbol 109, offset 1.", "Invalid padding".
std::string base64_error_text(const Base64Error& error);

// Strict decoding; the failure is where the text first breaks the rules,
// found in the order a single forward pass finds it (a trailing stray byte
// of an impossible length is named before anything else).
std::expected<std::string, Base64Error> base64_decode_standard(std::string_view text);

// Standard alphabet with padding.
std::string base64_encode_standard(std::string_view bytes);

// A field decoded to text: "Invalid base64: ..." or "Invalid UTF-8: ...".
std::expected<std::string, std::string> decode_base64_field(std::string_view field);

}  // namespace pexora::helper
