// The first byte of a fuzz input picks which of a target's readers gets the
// rest, so that one corpus covers every reader of the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

template <typename... Readers>
int feed_one_reader(const std::uint8_t* data, std::size_t size, Readers&&... readers) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t pick = data[0] % sizeof...(Readers);
  std::size_t index = 0;
  ((index++ == pick ? static_cast<void>(readers(rest)) : static_cast<void>(0)), ...);
  return 0;
}

}  // namespace fuzz
