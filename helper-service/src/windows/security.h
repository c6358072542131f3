// Who is who on Windows: the SIDs of tokens, the Administrators test, the
// service's own folders (SYSTEM and Administrators only) and the record of
// the user that installed the service.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/system.h"

namespace pexora::helper::windows_os {

inline constexpr std::wstring_view kSystemSid = L"S-1-5-18";

// A security descriptor built from its SDDL text, freed with it.
class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const wchar_t* sddl);
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor();
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  bool valid() const { return sd_ != nullptr; }
  DWORD error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD error_ = 0;
};

// The token's user as an SID text ("S-1-5-..."); empty when it cannot be
// read.
std::wstring token_user_sid(HANDLE token);

// Whether the token has the Administrators group enabled: an elevated
// administrator, or SYSTEM. A filtered (not elevated) token has it for deny
// only and does not count.
bool token_is_admin(HANDLE token);

// Whether the file's own rules let the token read it (FILE_GENERIC_READ),
// as an open with that token would be let; the failure is the system's
// code. An identification-level token, all that a client of the pipe lends,
// serves: it may be checked, not used to open anything.
std::expected<bool, DWORD> token_may_read(HANDLE token, HANDLE file);

// os::read_plain_file, and with a token only a file that token may read.
std::expected<std::string, os::ReadFailure> read_plain_file_for(HANDLE token,
                                                                const std::filesystem::path& path,
                                                                std::size_t max);

// The same two questions about this process.
std::wstring process_user_sid();
bool process_is_admin();

// %ProgramData%\Trovadex-service: made (or taken back when it exists) with
// a protected DACL of SYSTEM and Administrators alone. None when it cannot
// be had that way, or when this process is not an administrator.
std::optional<std::filesystem::path> service_data_dir();
// Its "work" folder, the same rules: the core's working directory.
std::optional<std::filesystem::path> service_work_dir();

// The user signed in to the session this process runs in: the one whose
// desktop asked for the elevation. Empty when the session has none (a
// service's session) or its name is not a user account.
std::wstring session_user_sid();

// Whom "install" records as the pipe's user: the session's user, who may be
// a standard user that elevated with an administrator's credentials; the
// installer's own user when the session gives none that could be served.
std::wstring client_sid_for_install(const std::wstring& session_user,
                                    const std::wstring& installer);

// The user the pipe serves besides SYSTEM and Administrators, kept in the
// service's Parameters key as "ClientSid".
std::expected<void, std::string> record_client_sid(std::string_view service,
                                                   const std::wstring& sid);
// The recorded SID when there is a valid one; otherwise none and why.
std::expected<std::wstring, DWORD> recorded_client_sid(std::string_view service);

}  // namespace pexora::helper::windows_os
