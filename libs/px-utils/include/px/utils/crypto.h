// AES-GCM (NIST SP 800-38D) through OpenSSL, random version 4 UUIDs and the
// gzip decoder that the discovery documents need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace px::crypto {

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Enciphers under a 16- or 32-byte key (AES-128 or AES-256) with a 12-byte
// nonce and no additional data; the result is the ciphertext followed by the
// 16-byte tag. The error is the cipher's own text.
std::expected<std::string, std::string> aes_gcm_seal(std::string_view key, std::string_view nonce,
                                                     std::string_view plaintext);

// The reverse: sealed is ciphertext followed by tag. A tag that does not
// match, or sealed shorter than a tag, fails; nothing unauthenticated is
// ever returned.
std::expected<std::string, std::string> aes_gcm_open(std::string_view key, std::string_view nonce,
                                                     std::string_view sealed);

// 16 bytes from the operating system's random source with the version (4)
// and variant (10) bits set, in the standard byte order. Stops the program
// when the random source fails.
std::array<std::uint8_t, 16> uuid_v4();
// The same as text: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string uuid_v4_text();

// A fresh 12-byte nonce: the first 12 bytes of a new version 4 UUID.
std::string fresh_gcm_nonce();

// Nonce, ciphertext and tag under a fresh nonce, as one byte string.
std::expected<std::string, std::string> seal_with_fresh_nonce(std::string_view key,
                                                              std::string_view plaintext);
// Opens nonce || ciphertext || tag.
std::expected<std::string, std::string> open_with_leading_nonce(std::string_view key,
                                                                std::string_view data);

// Decompresses a whole gzip stream (RFC 1952, one or more members). Output
// beyond max_output bytes fails, so a small bomb cannot fill memory.
std::expected<std::string, std::string> gunzip(std::string_view data,
                                               std::size_t max_output = 64u << 20);

}  // namespace px::crypto
