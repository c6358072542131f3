// The user's default viewer through the shell. ShellExecuteW reports at once
// whether Windows took the path or address over, so nothing is waited for.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "platform/opener.h"
#include "platform/windows/wide_text.h"

namespace pexora::platform {
namespace {

// A result above 32 is success; anything else is the shell's error code.
std::expected<void, std::string> shell_open(const std::wstring& target) {
  const HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code > 32) return {};
  return std::unexpected("ShellExecute error code " + std::to_string(code));
}

class ShellOpener final : public Opener {
 public:
  // A folder opens in Explorer; a missing one is the shell's "not found".
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return shell_open(path.wstring());
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    return shell_open(windows::widen(url));
  }
};

}  // namespace

Opener& system_opener() {
  static ShellOpener platform_opener;
  return platform_opener;
}

}  // namespace pexora::platform
