/*
 * Answers questions of identity and access for the service through Windows tokens, SIDs and
 * security descriptors. One group of functions reads who a token belongs to, whether it is an
 * administrator's and whether it may read a file; another finds the user of the current session
 * and picks the SID to be served. That SID is stored under the service's registry key at one time
 * and read back at another, when the pipe endpoint is built. The remaining functions prepare the
 * private data folder and the work folder inside it, each decided once per process. Failures come
 * back as empty values, false or error codes.
 */
#include "windows/security.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <mutex>
#include <vector>

#include "windows/win.h"

namespace pexora::helper::windows_os {
namespace {

// Owned by Administrators; SYSTEM and Administrators alone, inherited by
// everything made inside; nothing inherited from the parent.
constexpr wchar_t kPrivateDirSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Writer and reader of the client SID both build their path here, so they cannot drift apart. A
// service "abc" gives SYSTEM\CurrentControlSet\Services\abc\Parameters, relative to
// HKEY_LOCAL_MACHINE.
std::wstring parameters_key(std::string_view service) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + widen(service) + L"\\Parameters";
}

// A folder of the service's own: made with the private rules, or, when it
// exists, taken only if it is a folder itself (no junction or link), and
// given those rules again, so that nothing another user left there holds.
bool ensure_private_dir(const std::filesystem::path& dir) {
  SecurityDescriptor sd(kPrivateDirSddl);
  if (!sd.valid()) return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.get(), FALSE};
  // The rules are given at creation, so the folder never exists with those inherited from its
  // parent.
  if (::CreateDirectoryW(dir.c_str(), &attributes)) return true;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // Opens a link itself rather than its target, and backup semantics are what allow a folder to be
  // opened at all. The checks and the new rules below all go through this one handle, so swapping
  // the path in between changes nothing.
  Handle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  // Both pointers lead into sd and are not freed separately; sd must live until SetSecurityInfo
  // has returned.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  if (!::GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) {
    return false;
  }
  // The protected flag cuts off inheritance from the parent; without it the parent's inheritable
  // entries would be added to the list.
  return ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                               PROTECTED_DACL_SECURITY_INFORMATION,
                           owner, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

std::optional<std::filesystem::path> program_data() {
  wchar_t* folder = nullptr;
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder)))
    path = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);
  return path;
}

}  // namespace

// Does not throw on a bad string: sd_ stays null and error_ keeps the code, so callers test
// valid() before using get().
SecurityDescriptor::SecurityDescriptor(const wchar_t* sddl) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
    error_ = ::GetLastError();
    sd_ = nullptr;
  }
}

SecurityDescriptor::~SecurityDescriptor() {
  if (sd_ != nullptr) ::LocalFree(sd_);
}

// The first call only asks for the size. TOKEN_USER holds a pointer to a SID stored in the same
// buffer, so the buffer must outlive the conversion to text. An empty string means the SID could
// not be read.
std::wstring token_user_sid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// Membership counts only when the group is enabled in the token, so an administrator's unelevated
// token under UAC gives false. A failed call gives false as well.
bool token_is_admin(HANDLE token) {
  // The membership test wants an impersonation token.
  TOKEN_TYPE type{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenType, &type, sizeof type, &size)) return false;
  Handle duplicate;
  if (type == TokenPrimary) {
    HANDLE copy = nullptr;
    if (!::DuplicateToken(token, SecurityIdentification, &copy)) return false;
    // The duplicate closes the copy on every return path; token is only the local parameter, so
    // the caller's handle stays open and unchanged.
    duplicate.reset(copy);
    token = copy;
  }
  BYTE sid_buffer[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid_buffer;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid_buffer, &sid_size))
    return false;
  BOOL member = FALSE;
  return ::CheckTokenMembership(token, sid_buffer, &member) && member;
}

// Keeps two answers apart: false means the file's rules deny the read, an error means the check
// could not be made. The file handle needs the right to read its security descriptor.
std::expected<bool, DWORD> token_may_read(HANDLE token, HANDLE file) {
  // The check wants an impersonation token.
  TOKEN_TYPE type{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenType, &type, sizeof type, &size))
    return std::unexpected(::GetLastError());
  Handle duplicate;
  if (type == TokenPrimary) {
    HANDLE copy = nullptr;
    if (!::DuplicateToken(token, SecurityIdentification, &copy))
      return std::unexpected(::GetLastError());
    duplicate.reset(copy);
    token = copy;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Owner and group are fetched along with the access list because AccessCheck refuses a
  // descriptor that lacks them.
  const DWORD got = ::GetSecurityInfo(
      file, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &sd);
  if (got != ERROR_SUCCESS) return std::unexpected(got);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD desired = FILE_GENERIC_READ;
  ::MapGenericMask(&desired, &mapping);
  // PRIVILEGE_SET ends in an array of variable length, hence a raw buffer larger than the type,
  // aligned for it.
  alignas(PRIVILEGE_SET) unsigned char privileges[256];
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked =
      ::AccessCheck(sd, token, desired, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                    &privileges_size, &granted, &allowed);
  // Saved before LocalFree, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::LocalFree(sd);
  if (!checked) return std::unexpected(error);
  return allowed != FALSE;
}

std::wstring process_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  return token_user_sid(token);
}

// Asks for TOKEN_DUPLICATE too, because a process token is a primary one and token_is_admin has to
// duplicate it.
bool process_is_admin() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
    return false;
  Handle owned(token);
  return token_is_admin(token);
}

// Finds the user signed in to this process's session, who can differ from the account the process
// runs under, as when another administrator's credentials were used to elevate. Empty when the
// session has no user or a lookup fails.
std::wstring session_user_sid() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return {};
  const auto query = [session](WTS_INFO_CLASS what) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    std::wstring value;
    if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes) &&
        text != nullptr) {
      value = text;
    }
    if (text != nullptr) ::WTSFreeMemory(text);
    return value;
  };
  const std::wstring user = query(WTSUserName);
  if (user.empty()) return {};
  const std::wstring domain = query(WTSDomainName);
  // The domain qualifies the name, so that a local and a domain account of the same name are not
  // confused: "PC" and "ann" give PC\ann.
  const std::wstring account = domain.empty() ? user : domain + L"\\" + user;
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  std::vector<wchar_t> found_domain(256);
  SID_NAME_USE use{};
  // A first try with buffers too small gets the needed sizes back, and the second uses them.
  // Another error, or a second shortfall, gives an empty result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD sid_size = static_cast<DWORD>(sid.size());
    DWORD domain_size = static_cast<DWORD>(found_domain.size());
    if (::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, found_domain.data(),
                             &domain_size, &use)) {
      if (use != SidTypeUser) return {};
      wchar_t* text = nullptr;
      if (!::ConvertSidToStringSidW(sid.data(), &text)) return {};
      std::wstring out(text);
      ::LocalFree(text);
      return out;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    sid.resize(sid_size);
    found_domain.resize(domain_size);
  }
  return {};
}

// Prefers the session's user and falls back to the installer when that SID is empty, a service
// account or malformed: S-1-5-19 as session user yields the installer. The installer's SID is
// returned unchecked.
std::wstring client_sid_for_install(const std::wstring& session_user,
                                    const std::wstring& installer) {
  // The service's own accounts are served anyway, and are nobody's desktop.
  static constexpr std::wstring_view kServiceAccounts[] = {kSystemSid, L"S-1-5-19", L"S-1-5-20"};
  if (session_user.empty()) return installer;
  for (const std::wstring_view account : kServiceAccounts) {
    if (session_user == account) return installer;
  }
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(session_user.c_str(), &sid)) return installer;
  const bool valid = ::IsValidSid(sid) != 0;
  ::LocalFree(sid);
  return valid ? session_user : installer;
}

// Decided at the first call and kept for the life of the process, a failure included: an empty
// result is not tried again. The optional is allocated and never freed, so calls during static
// destruction still find it.
std::optional<std::filesystem::path> service_data_dir() {
  static std::once_flag once;
  static std::optional<std::filesystem::path>* dir = new std::optional<std::filesystem::path>;
  std::call_once(once, [] {
    // Anybody may make folders in ProgramData: one that an unprivileged
    // run made would be that user's, so only an administrator makes it.
    if (!process_is_admin()) return;
    auto base = program_data();
    if (!base) return;
    const std::filesystem::path mine = *base / L"Trovadex-service";
    if (ensure_private_dir(mine)) *dir = mine;
  });
  return *dir;
}

// The parent comes first, since CreateDirectoryW makes a single level. The two functions have
// separate once flags, so calling one inside the other's call_once does not deadlock.
std::optional<std::filesystem::path> service_work_dir() {
  static std::once_flag once;
  static std::optional<std::filesystem::path>* dir = new std::optional<std::filesystem::path>;
  std::call_once(once, [] {
    auto base = service_data_dir();
    if (base && ensure_private_dir(*base / L"work")) *dir = *base / L"work";
  });
  return *dir;
}

std::expected<void, std::string> record_client_sid(std::string_view service,
                                                   const std::wstring& sid) {
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, parameters_key(service).c_str(), 0,
                                     nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<DWORD>(status)));
  // The size is in bytes and includes the terminating null: the 8 characters of "S-1-5-19" make (8
  // + 1) * 2 = 18.
  status =
      ::RegSetValueExW(key, L"ClientSid", 0, REG_SZ, reinterpret_cast<const BYTE*>(sid.c_str()),
                       static_cast<DWORD>((sid.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<DWORD>(status)));
  return {};
}

std::expected<std::wstring, DWORD> recorded_client_sid(std::string_view service) {
  wchar_t buffer[256];
  DWORD size = sizeof buffer;
  // Accepts a REG_SZ value only and ensures the terminating null. The registry call returns its
  // error directly, so GetLastError is not consulted for it.
  const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, parameters_key(service).c_str(),
                                        L"ClientSid", RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<DWORD>(status));
  PSID sid = nullptr;
  // Converted only to prove that the text parses as a SID, since the pipe endpoint splices it into
  // its SDDL string. On an error the endpoint records the code and grants no user entry.
  if (!::ConvertStringSidToSidW(buffer, &sid)) return std::unexpected(::GetLastError());
  ::LocalFree(sid);
  return std::wstring(buffer);
}

}  // namespace pexora::helper::windows_os
