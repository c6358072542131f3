// Any text given to the settings reader either fails cleanly or reads as
// settings that write and read back as themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "px/config/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = px::config::settings::read_settings_yaml(text);
  if (!settings) return 0;
  std::string written = px::config::settings::write_settings_yaml(*settings);
  auto again = px::config::settings::read_settings_yaml(written);
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}
