// Administrator rights from the process token; launches that ask for more
// through the shell's "runas" verb and PowerShell.
#include "platform/elevation.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <vector>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace pexora::platform {
namespace {

using windows::last_error_text;

struct TokenHandle {
  HANDLE h = nullptr;
  TokenHandle() = default;
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  ~TokenHandle() {
    if (h != nullptr) ::CloseHandle(h);
  }
};

PrivilegeQueryError query_error() {
  return PrivilegeQueryError{PrivilegeQueryError::Step::QueryLevel, last_error_text()};
}

// High or above: a process of the system account is above high and is no
// less privileged.
std::expected<bool, PrivilegeQueryError> high_integrity(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size == 0) return std::unexpected(query_error());
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
    return std::unexpected(query_error());
  }
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0) return false;
  return *::GetSidSubAuthority(sid, count - 1) >= SECURITY_MANDATORY_HIGH_RID;
}

std::expected<bool, PrivilegeQueryError> administrators_member(HANDLE token) {
  // CheckTokenMembership wants an impersonation token.
  TokenHandle impersonation;
  if (!::DuplicateToken(token, SecurityIdentification, &impersonation.h)) {
    return std::unexpected(query_error());
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_size)) {
    return std::unexpected(query_error());
  }
  BOOL member = FALSE;
  if (!::CheckTokenMembership(impersonation.h, sid, &member)) {
    return std::unexpected(query_error());
  }
  return member != FALSE;
}

}  // namespace

std::expected<PrivilegeLevel, PrivilegeQueryError> process_privilege_level() {
  TokenHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE,
                          &token.h)) {
    return std::unexpected(
        PrivilegeQueryError{PrivilegeQueryError::Step::OpenToken, last_error_text()});
  }
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.h, TokenElevationType, &type, sizeof type, &size)) {
    return std::unexpected(query_error());
  }
  if (type == TokenElevationTypeFull) return PrivilegeLevel::Elevated;
  auto high = high_integrity(token.h);
  if (!high) return std::unexpected(high.error());
  if (!*high) return PrivilegeLevel::NotPrivileged;
  auto admin = administrators_member(token.h);
  if (!admin) return std::unexpected(admin.error());
  return *admin ? PrivilegeLevel::HighIntegrityAdmin : PrivilegeLevel::NotPrivileged;
}

std::expected<int, std::string> run_elevated(const ToolCommand& command) {
  // The shell may hand the verb to COM objects, which want the thread
  // initialised; it is left as it was found.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = command.program.native();
  // Each argument quoted like a command line's, so that one with a blank
  // stays one argument.
  const std::wstring parameters = windows::quoted_arguments(command.args);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error box of the shell's own: a failed launch is reported to the
  // caller, not a window that holds this thread until it is closed.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_HIDE;
  const BOOL launched = ::ShellExecuteExW(&info);
  const DWORD launch_error = launched ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!launched) {
    // The user declined the consent prompt.
    if (launch_error == ERROR_CANCELLED) {
      return std::unexpected("elevation request was cancelled (1223): " +
                             windows::error_text(launch_error));
    }
    return std::unexpected(windows::error_text(launch_error));
  }
  if (info.hProcess == nullptr) return -1;
  int result = -1;
  DWORD code = 0;
  if (::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(info.hProcess, &code)) {
    result = static_cast<int>(code);
  }
  ::CloseHandle(info.hProcess);
  return result;
}

bool is_administrator() {
  ToolOptions options;
  options.windowless = true;
  auto outcome = run_tool(ToolCommand{windows::system_program(L"net.exe"), {"session"}}, options);
  return outcome && outcome->exit_code == 0;
}

std::expected<int, std::string> request_elevation_prompt() {
  ToolOptions options;
  options.windowless = true;
  options.capture_output = false;
  // The user may take any time over the prompt.
  options.timeout = std::chrono::milliseconds::max();
  auto outcome = run_tool(
      ToolCommand{windows::system_program(L"WindowsPowerShell\\v1.0\\powershell.exe"),
                  {"-WindowStyle", "Hidden", "-Command",
                   "Start-Process -Verb RunAs -FilePath 'cmd' -ArgumentList '/c echo elevated' "
                   "-Wait -WindowStyle Hidden"}},
      options);
  if (!outcome) return std::unexpected(outcome.error());
  return outcome->exit_code.value_or(-1);
}

}  // namespace pexora::platform
