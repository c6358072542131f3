// Start with the session through reg.exe. It changes the user's Run key, so
// it runs only under wine, in the test's own prefix, unless
// PX_WINTEST_CHANGE_SETTINGS is set.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "check.h"
#include "platform/autostart.h"
#include "platform/windows/wide_text.h"

using namespace pexora::platform;

namespace {

constexpr const char* kName = "Trovadex wine test";

std::optional<std::string> run_value() {
  wchar_t data[2048];
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     windows::widen(kName).c_str(), RRF_RT_REG_SZ, nullptr, data,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return windows::narrow(data);
}

}  // namespace

WT_CASE(autostart_entry_is_written_found_and_removed) {
  if (!wintest::under_wine() && std::getenv("PX_WINTEST_CHANGE_SETTINGS") == nullptr) return;
  remove_autostart_entry(kName);
  CHECK_EQ(autostart_entry_exists(kName), (std::expected<bool, std::string>(false)));

  // A path with blanks keeps its quotes and reaches the registry whole.
  CHECK(write_autostart_entry(kName, "C:\\Program Files\\Qelvolink\\Trovadex.exe", {"--minimized"})
            .has_value());
  CHECK_EQ(autostart_entry_exists(kName), (std::expected<bool, std::string>(true)));
  CHECK_EQ(run_value(), std::optional<std::string>(
                            "\"C:\\Program Files\\Qelvolink\\Trovadex.exe\" --minimized"));

  // Written again, it replaces whatever the value held.
  CHECK(write_autostart_entry(kName, "D:\\other\\program.exe", {}).has_value());
  CHECK_EQ(run_value(), std::optional<std::string>("\"D:\\other\\program.exe\""));

  remove_autostart_entry(kName);
  CHECK_EQ(autostart_entry_exists(kName), (std::expected<bool, std::string>(false)));
  CHECK_EQ(run_value(), std::optional<std::string>());
  remove_autostart_entry(kName);  // nothing there: no complaint
}
