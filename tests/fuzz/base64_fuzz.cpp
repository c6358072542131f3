// The strict Base64 decoder accepts only the canonical text of some bytes:
// what it decodes encodes back to the same text. Any bytes encode to a text
// that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "px/utils/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto decoded = px::base64_decode(input)) {
    if (px::base64_encode(*decoded) != input) std::abort();
  }

  auto back = px::base64_decode(px::base64_encode(input));
  if (!back || *back != input) std::abort();
  return 0;
}
