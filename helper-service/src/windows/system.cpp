// The process itself, file checks and the service log on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "os/system.h"
#include "windows/security.h"
#include "windows/win.h"

namespace pexora::helper::os {
namespace {

using windows_os::Handle;
using windows_os::last_error_text;

// The name stays that of the service's log; its place is the service's own
// folder, which only SYSTEM and Administrators may enter.
constexpr wchar_t kLogName[] = L"pexora-service.log";

// "\\?\C:\x" → "C:\x" and "\\?\UNC\host\x" → "\\host\x", the forms every
// call (CreateProcessW included) takes.
std::wstring without_long_prefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

}  // namespace
}  // namespace pexora::helper::os

namespace pexora::helper::windows_os {

// Opens once and asks everything of that one handle, so the file checked is the file read even if
// the name is given to another meanwhile. The open uses this process's rights; a token is checked
// before the file's kind or size can be told. The limit max is in bytes and inclusive.
std::expected<std::string, os::ReadFailure> read_plain_file_for(HANDLE token,
                                                                const std::filesystem::path& path,
                                                                std::size_t max) {
  using os::ReadFailure;
  using os::ReadRefusal;
  // Opened without following a reparse point; what is read is the file the
  // handle shows, and what is checked are that file's rules.
  Handle h(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(ReadFailure{ReadRefusal::Unreadable, last_error_text()});
  if (token != nullptr) {
    auto may = token_may_read(token, h.get());
    // Two refusals meet here: a check that failed passes on its own code, while a plain "no" has
    // none and is reported as ERROR_ACCESS_DENIED.
    if (!may || !*may) {
      const DWORD code = may ? ERROR_ACCESS_DENIED : may.error();
      return std::unexpected(ReadFailure{ReadRefusal::Unreadable, error_text(code)});
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, so it ends here as NotPlain rather than
  // above as Unreadable.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return std::unexpected(ReadFailure{ReadRefusal::NotPlain, {}});
  }
  // Two 32-bit halves make one size: high 1 and low 5 give 4294967301. The high half is widened
  // first, or the shift by 32 would be undefined.
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max) return std::unexpected(ReadFailure{ReadRefusal::TooLarge, {}});
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  // Each read takes up to 64 KiB, and one of 0 bytes is the end of the file.
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      return std::unexpected(ReadFailure{ReadRefusal::Unreadable, last_error_text()});
    if (n == 0) return bytes;
    bytes.append(buffer.data(), n);
    // A file that grew while it was read.
    if (bytes.size() > max) return std::unexpected(ReadFailure{ReadRefusal::TooLarge, {}});
  }
}

}  // namespace pexora::helper::windows_os

namespace pexora::helper::os {

std::expected<std::filesystem::path, std::string> current_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_error_text());
    // A path that does not fit is cut and n equals the buffer's size, so only a smaller n proves
    // it whole. The buffer doubles from 260 characters; the search gives up when 33280 are still
    // too few.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768)
      return std::unexpected(windows_os::error_text(ERROR_BUFFER_OVERFLOW));
    buffer.resize(buffer.size() * 2);
  }
}

// In text mode the C runtime would write each \n as \r\n and so change the bytes.
void use_binary_standard_streams() noexcept {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::string_view executable_suffix() noexcept {
  return ".exe";
}

// The open follows links to their target and the handle is then asked for its name, so the path
// must exist. FILE_FLAG_BACKUP_SEMANTICS makes it work for folders too.
std::expected<std::filesystem::path, std::string> final_path(const std::filesystem::path& path) {
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(last_error_text());
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(last_error_text());
    if (n < buffer.size())
      return std::filesystem::path(without_long_prefix(std::wstring(buffer.data(), n)));
    // When the buffer is too small, n is the size needed with the closing null: a path of 300
    // characters returns 301, the buffer becomes 302, and the next call returns 300.
    buffer.resize(n + 1);
  }
}

// False also stands for a missing file and for a failure of the check itself. True does not
// promise that the content can be read, as only attributes are asked for.
bool is_plain_file(const std::filesystem::path& path) noexcept {
  try {
    // Opened without following a reparse point, so that the answer is
    // about the name itself.
    Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    if (!h.valid() || ::GetFileType(h.get()) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return false;
    return (info.dwFileAttributes &
            (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  } catch (...) {
    return false;
  }
}

std::expected<std::string, ReadFailure> read_plain_file(const std::filesystem::path& path,
                                                        std::size_t max) {
  // A null token skips token_may_read, which leaves this process's own rights to decide.
  return windows_os::read_plain_file_for(nullptr, path, max);
}

// The bytes go to a temporary beside the target, which is then renamed over it, so a failed write
// leaves the old file as it was. Empty bytes give an empty file.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  // The temporary takes the folder's rules (SYSTEM and Administrators).
  const std::filesystem::path temp = path.native() + L".tmp-" +
                                     std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(::GetTickCount64());
  std::string why;
  {
    // CREATE_NEW refuses a name already there, and the early return leaves that file alone. The
    // inner block closes the handle before the move, which share mode 0 would otherwise block.
    Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(last_error_text());
    while (!bytes.empty() && why.empty()) {
      DWORD written = 0;
      // The cap keeps the length within a DWORD: 2500000 bytes go out as 1048576, 1048576 and
      // 402848.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      if (!::WriteFile(h.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
        why = last_error_text();
        break;
      }
      bytes.remove_prefix(written);
    }
    // Flushed before the rename, so that the target's name is not given to content still in the
    // cache.
    if (why.empty() && !::FlushFileBuffers(h.get())) why = last_error_text();
  }
  if (why.empty() && !::MoveFileExW(temp.c_str(), path.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = last_error_text();
  }
  if (!why.empty()) {
    ::DeleteFileW(temp.c_str());
    return std::unexpected(why);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> core_home_dir() {
  if (auto work = windows_os::service_work_dir()) return *work;
  return std::unexpected(std::string("the service's own folder cannot be had"));
}

void append_service_log(std::string_view line) noexcept {
  try {
    const auto dir = windows_os::service_data_dir();
    if (!dir) return;
    const std::filesystem::path path = *dir / kLogName;
    // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the file's current end, so
    // writers sharing the log do not overwrite each other. No line break is added to the line.
    Handle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    if (!h.valid()) return;
    // A link in the log's place would have the service write elsewhere.
    BY_HANDLE_FILE_INFORMATION info{};
    // A hard link has no reparse attribute; only the link count shows it.
    if (!::GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
      return;
    }
    while (!line.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1 << 20));
      if (!::WriteFile(h.get(), line.data(), chunk, &written, nullptr) || written == 0) break;
      line.remove_prefix(written);
    }
  } catch (...) {
    // A line that cannot be written is lost.
  }
}

}  // namespace pexora::helper::os
