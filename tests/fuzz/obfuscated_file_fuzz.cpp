// A file handed to the restore is outside input: the first byte's value
// (modulo 8) is the length of the password taken from what follows, the
// rest is the file. What restores obfuscates back to the same body under one
// magic line; anything obfuscated restores to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/obfuscated_file.h"

namespace diag = pexora::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t n = std::min<std::size_t>(data[0] % 8, all.size());
  const std::string_view password = all.substr(0, n);
  const std::string_view file = all.substr(n);

  if (auto zip = diag::deobfuscate_archive(file, password)) {
    std::string_view body = file;
    const std::string_view magic = body.substr(0, diag::kObfuscatedMagic.size());
    while (body.starts_with(magic)) body.remove_prefix(magic.size());
    if (diag::obfuscate_archive(*zip, password) != std::string(diag::kObfuscatedMagic) + std::string(body)) {
      std::abort();
    }
  }
  auto back = diag::deobfuscate_archive(diag::obfuscate_archive(file, password), password);
  if (!back || *back != file) std::abort();
  return 0;
}
