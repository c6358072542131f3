// Random values from the operating system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace px {

// count random bytes, hex-encoded (2 * count lower-case digits). Stops the
// program if the random source fails: there is no safe fallback.
std::string random_hex(std::size_t count);

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace px
