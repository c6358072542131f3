// Built-in values that the program image does not carry in plain form: a
// stored block combined with a mask at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace px {

template <std::size_t N>
std::array<std::uint8_t, N> unmask(const std::uint8_t (&stored)[N], const std::uint8_t (&mask)[N]) {
  // Read through volatile so the compiler cannot fold the plain value into
  // one constant: it exists only at run time.
  const volatile std::uint8_t* m = mask;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(stored[i] ^ m[i]);
  return out;
}

}  // namespace px
