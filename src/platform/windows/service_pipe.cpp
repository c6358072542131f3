// The helper service's named pipe, opened overlapped so that every write and
// read can give up at its time-out.
#include "platform/service_pipe.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/windows/wide_text.h"

namespace pexora::platform {
namespace {

using windows::error_text;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

class PipeConnection final : public ServicePipeConnection {
 public:
  PipeConnection(HANDLE pipe, HANDLE event, std::chrono::milliseconds timeout)
      : pipe_(pipe), event_(event), timeout_(timeout) {}

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), INT_MAX));
      auto written = transfer(deadline, [&](OVERLAPPED* ov) {
        return ::WriteFile(pipe_.get(), bytes.data(), chunk, nullptr, ov);
      });
      if (!written) return std::unexpected(error_text(written.error()));
      // A pipe that takes nothing would keep this loop going.
      if (*written == 0) return std::unexpected(error_text(ERROR_WRITE_FAULT));
      bytes.remove_prefix(*written);
    }
    return {};
  }

  std::expected<std::string, std::string> read_once(std::size_t max) override {
    if (max == 0) return std::string();
    std::string buffer(std::min<std::size_t>(max, INT_MAX), '\0');
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto read = transfer(deadline, [&](OVERLAPPED* ov) {
      return ::ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, ov);
    });
    if (!read) {
      // The server closed (or disconnected) without writing.
      if (read.error() == ERROR_BROKEN_PIPE || read.error() == ERROR_PIPE_NOT_CONNECTED) {
        return std::string();
      }
      return std::unexpected(error_text(read.error()));
    }
    buffer.resize(*read);
    return buffer;
  }

 private:
  // One overlapped call, waited for until the deadline; past it the call is
  // cancelled, and waited for again, since the system writes into the
  // buffer and the OVERLAPPED until it has let go of them.
  template <typename Start>
  std::expected<DWORD, DWORD> transfer(std::chrono::steady_clock::time_point deadline,
                                       Start start) {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(event_.get());
    bool timed_out = false;
    if (!start(&ov)) {
      const DWORD error = ::GetLastError();
      // A message longer than the buffer still gives the part that fits.
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return std::unexpected(error);
      if (error == ERROR_IO_PENDING &&
          ::WaitForSingleObject(event_.get(), wait_ms(deadline)) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_.get(), &ov);
        timed_out = true;
      }
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_MORE_DATA) return n;
      // Cancelled by the time-out rather than by anything else.
      if (timed_out && error == ERROR_OPERATION_ABORTED)
        return std::unexpected(DWORD{ERROR_TIMEOUT});
      return std::unexpected(error);
    }
    return n;
  }

  static DWORD wait_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
    return static_cast<DWORD>(left.count());
  }

  Handle pipe_;
  Handle event_;
  std::chrono::milliseconds timeout_;
};

// The SID text of a SID; empty when it cannot be written.
std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// The token user of this process as an SID text; empty when it cannot be
// read.
std::wstring own_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// Requests go only to a pipe made by LocalSystem (the service), by an
// administrator or by this same user: the owner of the pipe object is its
// creator's, and a user without those rights who takes the name first owns
// the pipe as himself. The owner is read through the pipe handle
// (READ_CONTROL comes with the read access), so a user who may not open the
// service's process or token still checks it.
std::expected<void, std::string> check_server(HANDLE pipe) {
  ULONG pid = 0;
  const std::string who =
      ::GetNamedPipeServerProcessId(pipe, &pid) ? "(pid " + std::to_string(pid) + ")" : "(pid ?)";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return std::unexpected("cannot read the owner of the pipe's server " + who + ": " +
                           windows::error_text(status));
  }
  const std::wstring server = sid_text(owner);
  ::LocalFree(descriptor);
  const std::wstring self = own_user_sid();
  if (server.empty() || self.empty()) {
    return std::unexpected("cannot read the owner of the pipe's server " + who + ": " +
                           windows::last_error_text());
  }
  if (server != L"S-1-5-18" && server != L"S-1-5-32-544" && server != self) {
    return std::unexpected("the pipe's server " + who + " belongs to " + windows::narrow(server) +
                           ", neither LocalSystem, the administrators nor this user");
  }
  return {};
}

}  // namespace

std::string service_pipe_name(std::string_view service) {
  return "\\\\.\\pipe\\" + std::string(service);
}

std::expected<std::unique_ptr<ServicePipeConnection>, std::string> open_service_pipe(
    const std::string& pipe_name, std::chrono::milliseconds timeout) {
  // No WaitNamedPipe: a busy pipe fails at once like a missing one. The
  // server may only identify this client, never act as it.
  HANDLE pipe = ::CreateFileW(
      windows::widen(pipe_name).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error_text());
  if (auto checked = check_server(pipe); !checked) {
    ::CloseHandle(pipe);
    return std::unexpected(checked.error());
  }
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    const std::string text = windows::last_error_text();
    ::CloseHandle(pipe);
    return std::unexpected(text);
  }
  return std::make_unique<PipeConnection>(pipe, event, timeout);
}

}  // namespace pexora::platform
