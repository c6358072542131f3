// The service's named pipe on Windows: an instance for each client being
// served and one that waits for the next, local clients only, overlapped so
// that a release event ends every wait; each client's token is checked
// before its request is read.
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <memory>

#include "base/service_log.h"
#include "os/system.h"
#include "windows/security.h"
#include "windows/win.h"

namespace pexora::helper::os {
namespace {

using windows_os::Handle;
using windows_os::narrow;
using windows_os::widen;

// A client that connects and never writes (or never reads its reply) is
// dropped after this; the desktop program writes its request at once.
constexpr DWORD kClientTimeoutMs = 2000;
constexpr DWORD kBufferBytes = 4096;

enum class Outcome { Done, Failed, TimedOut, Released };

// Waits for an overlapped call begun on pipe with ov; a release or the
// limit cancels it (and waits until the system has let go of ov).
Outcome finish(HANDLE pipe, OVERLAPPED& ov, HANDLE release, DWORD limit_ms, DWORD& n,
               DWORD& error) {
  const HANDLE events[] = {ov.hEvent, release};
  const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, limit_ms);
  Outcome cancelled = Outcome::Done;
  if (woke != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &ov);
    cancelled = woke == WAIT_OBJECT_0 + 1 ? Outcome::Released : Outcome::TimedOut;
  }
  n = 0;
  if (::GetOverlappedResult(pipe, &ov, &n, TRUE)) return Outcome::Done;
  error = ::GetLastError();
  if (error == ERROR_OPERATION_ABORTED && cancelled != Outcome::Done) {
    error = cancelled == Outcome::Released ? ERROR_OPERATION_ABORTED : ERROR_TIMEOUT;
    return cancelled;
  }
  return Outcome::Failed;
}

// One overlapped call from start to end.
template <typename Start>
Outcome transfer(HANDLE pipe, HANDLE event, HANDLE release, DWORD limit_ms, DWORD& n, DWORD& error,
                 Start start) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ::ResetEvent(event);
  if (::WaitForSingleObject(release, 0) == WAIT_OBJECT_0) {
    error = ERROR_OPERATION_ABORTED;
    return Outcome::Released;
  }
  if (!start(&ov)) {
    error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return Outcome::Failed;
  }
  return finish(pipe, ov, release, limit_ms, n, error);
}

class NamedPipeClient final : public PipeClient {
 public:
  // Takes the connected instance and the client's token; instances counts
  // those alive.
  NamedPipeClient(Handle pipe, Handle token, HANDLE release,
                  std::shared_ptr<std::atomic<int>> instances)
      : owned_(std::move(pipe)),
        pipe_(owned_.get()),
        token_(std::move(token)),
        release_(release),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        instances_(std::move(instances)) {}
  ~NamedPipeClient() override {
    ::DisconnectNamedPipe(pipe_);
    owned_.reset();
    instances_->fetch_sub(1);
  }

  Read read_once(std::size_t max) override {
    Read read;
    read.call = "ReadFile";
    std::string buffer(std::min<std::size_t>(max, kBufferBytes), '\0');
    DWORD n = 0;
    DWORD error = 0;
    const Outcome outcome =
        transfer(pipe_, event_.get(), release_, kClientTimeoutMs, n, error, [&](OVERLAPPED* ov) {
          return ::ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, ov);
        });
    if (outcome != Outcome::Done) {
      read.error = static_cast<long>(error);
      return read;
    }
    buffer.resize(n);
    read.ok = true;
    read.bytes = std::move(buffer);
    return read;
  }

  std::optional<PipeFailure> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD n = 0;
      DWORD error = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kBufferBytes));
      const Outcome outcome = transfer(
          pipe_, event_.get(), release_, kClientTimeoutMs, n, error,
          [&](OVERLAPPED* ov) { return ::WriteFile(pipe_, bytes.data(), chunk, nullptr, ov); });
      if (outcome != Outcome::Done) return PipeFailure{"WriteFile", static_cast<long>(error)};
      if (n == 0) return PipeFailure{"WriteFile", ERROR_WRITE_FAULT};
      bytes.remove_prefix(n);
    }
    return std::nullopt;
  }

  // A disconnect throws away what the client has not read yet, so the
  // reply is let go of only once the client has closed its end (FlushFile-
  // Buffers would wait for that without a limit). Whatever the client
  // writes meanwhile is read and dropped.
  void flush() override {
    char sink[512];
    const ULONGLONG deadline = ::GetTickCount64() + kClientTimeoutMs;
    for (ULONGLONG now = ::GetTickCount64(); now < deadline; now = ::GetTickCount64()) {
      DWORD n = 0;
      DWORD error = 0;
      const Outcome outcome = transfer(
          pipe_, event_.get(), release_, static_cast<DWORD>(deadline - now), n, error,
          [&](OVERLAPPED* ov) { return ::ReadFile(pipe_, sink, sizeof sink, nullptr, ov); });
      if (outcome != Outcome::Done) return;
    }
  }

  // The desktop client lends an identification-level token only (so that a
  // server in the pipe's place could not act as the user), under which no
  // file can be opened: the file is opened as the service, without
  // following a reparse point, and its own rules are checked against the
  // token before a byte is read.
  std::expected<std::string, ReadFailure> read_as_caller(const std::filesystem::path& path,
                                                         std::size_t max) override {
    return windows_os::read_plain_file_for(token_.get(), path, max);
  }

 private:
  Handle owned_;
  HANDLE pipe_;
  Handle token_;
  HANDLE release_;
  Handle event_;
  std::shared_ptr<std::atomic<int>> instances_;
};

PipeEndpoint::Wait failure_wait(std::string call, DWORD code) {
  PipeEndpoint::Wait wait;
  wait.failure = PipeFailure{std::move(call), static_cast<long>(code)};
  return wait;
}

class NamedPipeEndpoint final : public PipeEndpoint {
 public:
  explicit NamedPipeEndpoint(std::string_view service)
      : name_("\\\\.\\pipe\\" + std::string(service)),
        release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        connect_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (auto sid = windows_os::recorded_client_sid(service)) {
      user_sid_ = *sid;
    } else {
      record_error_ = sid.error();
    }
  }

  std::string name() const override { return name_; }

  std::expected<std::string, long> prepare_access() override {
    // Owned by LocalSystem, which the desktop client checks; SYSTEM and
    // Administrators: everything; the user who installed the service: read
    // and write; nobody else, and nothing inherited.
    std::wstring sddl = L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";
    if (!user_sid_.empty()) sddl += L"(A;;GRGW;;;" + user_sid_ + L")";
    auto sd = std::make_unique<windows_os::SecurityDescriptor>(sddl.c_str());
    if (!sd->valid()) return std::unexpected(static_cast<long>(sd->error()));
    descriptor_ = std::move(sd);
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_->get(), FALSE};
    std::string text = "security descriptor created: " + narrow(sddl);
    if (user_sid_.empty())
      text += " (no recorded user, error " + std::to_string(record_error_) + ")";
    return text;
  }

  std::optional<PipeFailure> create_instance() override {
    // The waiting instance is made before a connected one is handed out, so
    // the name is never free for another process to take between two
    // clients; when no instance of ours lives, the new one must be the
    // first of its name.
    if (pipe_.valid()) return std::nullopt;
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (instances_->load() == 0) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE pipe = ::CreateNamedPipeW(
        widen(name_).c_str(), mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0,
        descriptor_ ? &attributes_ : nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      return PipeFailure{"CreateNamedPipeW", static_cast<long>(::GetLastError())};
    pipe_.reset(pipe);
    instances_->fetch_add(1);
    return std::nullopt;
  }

  Wait wait_for_client() override {
    while (true) {
      if (::WaitForSingleObject(release_.get(), 0) == WAIT_OBJECT_0) return {};
      OVERLAPPED ov{};
      ov.hEvent = connect_event_.get();
      ::ResetEvent(ov.hEvent);
      DWORD error = 0;
      bool connected = ::ConnectNamedPipe(pipe_.get(), &ov) != 0;
      if (!connected) {
        error = ::GetLastError();
        // ERROR_PIPE_CONNECTED: the client came before the wait.
        connected = error == ERROR_PIPE_CONNECTED;
        if (error == ERROR_IO_PENDING) {
          DWORD n = 0;
          const Outcome outcome = finish(pipe_.get(), ov, release_.get(), INFINITE, n, error);
          if (outcome == Outcome::Released) return {};
          connected = outcome == Outcome::Done;
        }
      }
      if (!connected) {
        drop_instance();
        return failure_wait("ConnectNamedPipe", error);
      }
      Handle token = client_token();
      if (auto refusal = refusal_of_client(token.get())) {
        log_ipc(*refusal);
        ::DisconnectNamedPipe(pipe_.get());
        continue;
      }
      Handle connected_pipe = std::move(pipe_);
      // The next client's instance, while this one still holds the name; a
      // failure here is the loop's to see and report at its next creation.
      (void)create_instance();
      Wait wait;
      wait.client = std::make_unique<NamedPipeClient>(std::move(connected_pipe), std::move(token),
                                                      release_.get(), instances_);
      return wait;
    }
  }

  void release() override { ::SetEvent(release_.get()); }

 private:
  void drop_instance() {
    if (!pipe_.valid()) return;
    pipe_.reset();
    instances_->fetch_sub(1);
  }

  // Why the connected client may not be served; none when it may: SYSTEM,
  // an elevated administrator, or the recorded user.
  std::optional<std::string> refusal_of_client(HANDLE token) {
    ULONG pid = 0;
    const bool known_pid = ::GetNamedPipeClientProcessId(pipe_.get(), &pid) != 0;
    const std::string who = " (pid " + (known_pid ? std::to_string(pid) : std::string("?")) + ")";
    if (token == nullptr) return "Refused a client whose token cannot be read" + who;
    const std::wstring sid = windows_os::token_user_sid(token);
    if (sid == windows_os::kSystemSid || (!user_sid_.empty() && sid == user_sid_) ||
        windows_os::token_is_admin(token)) {
      return std::nullopt;
    }
    return "Refused a client of user " + (sid.empty() ? std::string("?") : narrow(sid)) + who;
  }

  // The client's token as it connected (identification level is enough to
  // read it); the thread is back to its own at once.
  Handle client_token() {
    if (!::ImpersonateNamedPipeClient(pipe_.get())) return Handle();
    HANDLE token = nullptr;
    const BOOL opened =
        ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token);
    if (!::RevertToSelf()) {
      // A thread that stays someone else must not go on.
      ::TerminateProcess(::GetCurrentProcess(), 1);
    }
    return opened ? Handle(token) : Handle();
  }

  std::string name_;
  Handle release_;
  Handle connect_event_;
  Handle pipe_;  // the instance the next client connects to
  std::shared_ptr<std::atomic<int>> instances_ = std::make_shared<std::atomic<int>>(0);
  std::wstring user_sid_;
  DWORD record_error_ = 0;
  std::unique_ptr<windows_os::SecurityDescriptor> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

std::unique_ptr<PipeEndpoint> make_pipe_endpoint(std::string_view service) {
  return std::make_unique<NamedPipeEndpoint>(service);
}

}  // namespace pexora::helper::os
