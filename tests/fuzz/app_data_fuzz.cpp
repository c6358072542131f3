// Any bytes given to the state-file reader either fail cleanly or read as a
// record that writes and reads back as itself. Each input is tried twice: as
// the file's bytes, and as the JSON inside a well-formed file, so that the
// document reader is reached without the fuzzer having to find the Base64
// and the scrambling first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/app_data.h"

namespace {

void check(std::string_view file) {
  auto data = pexora::state::parse_app_data_file(file);
  if (!data) return;
  const std::string json = pexora::state::app_data_to_json(*data).dump();
  auto again = pexora::state::parse_app_data_file(pexora::state::scramble_app_data(json));
  if (!again || !(*again == *data)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  check(pexora::state::scramble_app_data(bytes));
  return 0;
}
