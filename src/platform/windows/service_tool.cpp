// Outside tools through CreateProcessW: the child inherits only its own three
// standard handles, and its output is read on two threads until it ends.
// Once the tool has ended, a pipe that stays silent with nothing in it is
// held by a process the tool left behind; its read is cancelled rather
// than waited for.
#include "platform/service_tool.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace pexora::platform {
namespace {

using windows::last_error_text;

// Each captured stream keeps this much; the rest is read and dropped so
// that the tool never blocks on a full pipe.
constexpr std::size_t kMaxOutput = 1 << 20;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

struct AttributeList {
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

struct Stream {
  HANDLE pipe = nullptr;
  std::string* out = nullptr;
  std::atomic<std::uint64_t> received{0};  // read so far, kept or not
};

DWORD WINAPI read_stream(void* context) {
  auto* stream = static_cast<Stream*>(context);
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(stream->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    std::string& out = *stream->out;
    if (out.size() < kMaxOutput)
      out.append(buffer, std::min<std::size_t>(n, kMaxOutput - out.size()));
    stream->received += n;
  }
  return 0;
}

// Waits for the readers of a tool that has ended. Every pause of 200 ms
// in which neither received anything and neither pipe holds anything
// cancels their reads; output that is there is always taken.
void finish_readers(Stream* streams, HANDLE* threads, DWORD count) {
  std::uint64_t before = streams[0].received + streams[1].received;
  while (::WaitForMultipleObjects(count, threads, TRUE, 200) == WAIT_TIMEOUT) {
    const std::uint64_t now = streams[0].received + streams[1].received;
    bool waiting_data = false;
    for (DWORD i = 0; i < count; ++i) {
      DWORD available = 0;
      if (::PeekNamedPipe(streams[i].pipe, nullptr, 0, nullptr, &available, nullptr) &&
          available > 0) {
        waiting_data = true;
      }
    }
    if (now == before && !waiting_data) {
      for (DWORD i = 0; i < count; ++i) ::CancelSynchronousIo(threads[i]);
    }
    before = now;
  }
}

DWORD wait_limit(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() >= static_cast<long long>(INFINITE)) return INFINITE;
  return static_cast<DWORD>(timeout.count());
}

}  // namespace

std::expected<ToolOutcome, std::string> run_tool(const ToolCommand& command,
                                                 const ToolOptions& options) {
  // The program is named exactly: a relative one would be looked up.
  if (!command.program.is_absolute())
    return std::unexpected(windows::error_text(ERROR_BAD_PATHNAME));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (null_in.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  Handle out_read, out_write, err_read, err_write;
  if (options.capture_output) {
    if (!::CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
        !::CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
      return std::unexpected(last_error_text());
    }
    // The reading ends stay with this process.
    ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  } else {
    out_write.h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    if (out_write.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  }
  HANDLE child_err = options.capture_output ? err_write.h : out_write.h;

  // Only these handles pass to the child: a tool started at the same time
  // by another thread must not hold this one's pipes open.
  HANDLE inherited[] = {null_in.h, out_write.h, err_write.h};
  const DWORD inherited_count = options.capture_output ? 3 : 2;
  AttributeList attributes;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage = std::make_unique<char[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return std::unexpected(last_error_text());
  }
  attributes.list = list;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(last_error_text());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.h;
  startup.StartupInfo.hStdOutput = out_write.h;
  startup.StartupInfo.hStdError = child_err;
  startup.lpAttributeList = list;

  std::wstring line = windows::command_line(command.program, command.args);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (options.windowless) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(command.program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    return std::unexpected(last_error_text());
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // The child has its copies; the pipes end when its last copy closes.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  ToolOutcome outcome;
  Stream streams[2];
  streams[0].pipe = out_read.h;
  streams[0].out = &outcome.stdout_bytes;
  streams[1].pipe = err_read.h;
  streams[1].out = &outcome.stderr_bytes;
  Handle readers[2];
  HANDLE reader_handles[2] = {};
  DWORD reader_count = 0;
  std::string failure;
  if (options.capture_output) {
    for (; reader_count < 2; ++reader_count) {
      readers[reader_count].h =
          ::CreateThread(nullptr, 0, read_stream, &streams[reader_count], 0, nullptr);
      if (readers[reader_count].h == nullptr) {
        failure = last_error_text();
        break;
      }
      reader_handles[reader_count] = readers[reader_count].h;
    }
  }
  // A tool without its readers could block on a full pipe: it is ended.
  const DWORD waited =
      failure.empty() ? ::WaitForSingleObject(process.h, wait_limit(options.timeout)) : WAIT_FAILED;
  const bool ended = waited == WAIT_OBJECT_0;
  if (!ended) {
    if (waited == WAIT_FAILED && failure.empty()) failure = last_error_text();
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
  }
  if (reader_count > 0) finish_readers(streams, reader_handles, reader_count);
  if (!failure.empty()) return std::unexpected(failure);

  DWORD code = 0;
  if (ended && ::GetExitCodeProcess(process.h, &code)) outcome.exit_code = static_cast<int>(code);
  return outcome;
}

ToolCommand service_tool_command(std::string_view verb, std::string_view service) {
  return ToolCommand{windows::system_program(L"sc.exe"), {std::string(verb), std::string(service)}};
}

ToolCommand elevated_service_tool_command(std::string_view verb, std::string_view service) {
  return ToolCommand{windows::system_program(L"cmd.exe"),
                     {"/c", "sc", std::string(verb), std::string(service)}};
}

}  // namespace pexora::platform
