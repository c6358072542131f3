/*
 * Turns archive bytes into a magic line followed by Base64, and back. Both directions run the same
 * XOR, since applying it twice with one password restores the bytes. A wrong password raises no
 * error here, so the caller has to check the result.
 */
#include "diagnostics/obfuscated_file.h"

#include <fmt/format.h>

#include "px/utils/base64.h"

namespace pexora::diagnostics {

std::string obfuscate_archive(std::string_view zip_bytes, std::string_view password) {
  std::string mixed(zip_bytes);
  // An empty password leaves the bytes as they are and would make the modulo divide by zero. With
  // "ab", bytes 0, 1, 2 are mixed with a, b, a.
  if (!password.empty()) {
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] ^= password[i % password.size()];
  }
  return std::string(kObfuscatedMagic) + px::base64_encode(mixed);
}

std::expected<std::string, std::string> deobfuscate_archive(std::string_view file_text,
                                                            std::string_view password) {
  std::string_view magic;
  if (file_text.starts_with(kObfuscatedMagic)) magic = kObfuscatedMagic;
  if (file_text.starts_with(kObfuscatedMagicOld)) magic = kObfuscatedMagicOld;
  if (magic.empty()) return std::unexpected(std::string("Invalid obfuscated file format"));
  while (file_text.starts_with(magic)) file_text.remove_prefix(magic.size());
  auto bytes = px::base64_decode(file_text);
  if (!bytes) return std::unexpected(fmt::format("Failed to decode base64: {}", bytes.error()));
  if (!password.empty()) {
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] ^= password[i % password.size()];
  }
  return std::move(*bytes);
}

}  // namespace pexora::diagnostics
