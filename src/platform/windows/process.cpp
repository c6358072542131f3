// The running process's own facts; children are started through run_tool.
#include "platform/process.h"

#include <windows.h>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace pexora::platform {

std::string_view executable_suffix() noexcept {
  return ".exe";
}

std::uint32_t current_process_id() {
  return ::GetCurrentProcessId();
}

std::expected<std::filesystem::path, std::string> current_executable() {
  // Long paths exceed MAX_PATH: the buffer grows until the name fits (a
  // name that filled it exactly may have been cut).
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(windows::last_error_text());
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768)
      return std::unexpected(windows::error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<void, std::string> start_again(const std::vector<std::string>& args) {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::wstring line = windows::command_line(*exe, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return std::unexpected(windows::last_error_text());
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

}  // namespace pexora::platform
