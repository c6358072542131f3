// The obfuscated form of a diagnostic archive: a magic line, then the
// Base64 text of the ZIP bytes XORed with the repeated password. It keeps
// casual eyes off an archive; it is not encryption and holds no check.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pexora::diagnostics {

inline constexpr std::string_view kObfuscatedMagic = "PEXORANE-OBF-V1\n";
// An older header of the same format, still read.
inline constexpr std::string_view kObfuscatedMagicOld = "PEXORANE-ENC-V1\n";
// A protected file is at most this large (a ZIP of this size, Base64-grown);
// a larger input is not one of ours.
inline constexpr std::uintmax_t kMaxObfuscatedFileBytes = 512ull << 20;

// "PEXORANE-OBF-V1\n" + Base64(bytes XOR the repeated password).
std::string obfuscate_archive(std::string_view zip_bytes, std::string_view password);
// The reverse: the magic line (repeated ones too), Base64, XOR. The error is
// the text the restore reports.
std::expected<std::string, std::string> deobfuscate_archive(std::string_view file_text,
                                                            std::string_view password);

}  // namespace pexora::diagnostics
