// Standard Base64 (RFC 4648: "+" and "/", "=" padding).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace px {

std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, no whitespace, a length that is a
// multiple of 4, padding only at the end and zero trailing bits; the error
// says what is wrong.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace px
