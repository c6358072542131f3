// The core as a child of the service on Windows.
#include <windows.h>

#include <memory>

#include "os/system.h"
#include "windows/win.h"

namespace pexora::helper::os {
namespace {

using windows_os::Handle;
using windows_os::last_error_text;

class HandlePipe final : public OutputPipe {
 public:
  explicit HandlePipe(Handle h) : h_(std::move(h)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    // The end of the stream and a failure both end the reader.
    if (!::ReadFile(h_.get(), buffer, chunk, &n, nullptr)) return 0;
    return n;
  }

 private:
  Handle h_;
};

class Child final : public CoreProcess {
 public:
  Child(Handle process, Handle thread, DWORD pid)
      : process_(std::move(process)), thread_(std::move(thread)), pid_(pid) {}
  ~Child() override {
    // No child outlives its handle.
    if (!ended()) terminate(std::chrono::milliseconds(0));
  }
  std::uint32_t pid() const override { return pid_; }
  bool ended() override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  // Windows has no polite request a console-less child can take: the core
  // is ended at once, and waited for at most the grace (a process stuck in
  // a driver call does not hold the service's stop).
  void terminate(std::chrono::milliseconds grace) override {
    if (ended()) return;
    ::TerminateProcess(process_.get(), 1);
    const auto limit = std::max<long long>(grace.count(), 1000);
    ::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit));
  }

 private:
  Handle process_;
  Handle thread_;
  DWORD pid_;
};

// The attribute list that lets the child inherit exactly the handles given.
class InheritList {
 public:
  explicit InheritList(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    count * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  ~InheritList() {
    if (initialized_)
      ::DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()));
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialized_ = false;
};

// A pipe whose write end the child inherits; the read end stays here only.
bool child_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
  read_end.reset(r);
  write_end.reset(w);
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// The job every core runs in, made once and never closed: the system closes
// the service's handle when the service's process ends, however it ends,
// and ends every process still in the job with it.
std::expected<HANDLE, std::string> core_job() {
  static const std::expected<HANDLE, std::string> job = []() -> std::expected<HANDLE, std::string> {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return std::unexpected(last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      const std::string why = last_error_text();
      ::CloseHandle(made);
      return std::unexpected(why);
    }
    return made;
  }();
  return job;
}

}  // namespace

std::expected<StartedCore, std::string> spawn_core(const CoreLaunch& launch) {
  auto job = core_job();
  if (!job) return std::unexpected(job.error());
  Handle out_read, out_write, err_read, err_write;
  if (!child_pipe(out_read, out_write) || !child_pipe(err_read, err_write))
    return std::unexpected(last_error_text());
  // A service has no console input of its own to hand on.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  if (!input.valid()) return std::unexpected(last_error_text());

  HANDLE inherited[] = {input.get(), out_write.get(), err_write.get()};
  InheritList attributes(inherited, 3);
  if (attributes.get() == nullptr) return std::unexpected(last_error_text());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attributes.get();

  std::wstring line = windows_os::command_line(launch.program, launch.args);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!::CreateProcessW(launch.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    return std::unexpected(last_error_text());
  }
  if (!::AssignProcessToJobObject(*job, info.hProcess) ||
      ::ResumeThread(info.hThread) == DWORD(-1)) {
    // A core that could outlive the service does not run.
    const std::string why = last_error_text();
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, 5000);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    return std::unexpected(why);
  }
  StartedCore started;
  started.process =
      std::make_unique<Child>(Handle(info.hProcess), Handle(info.hThread), info.dwProcessId);
  started.out = std::make_unique<HandlePipe>(std::move(out_read));
  started.err = std::make_unique<HandlePipe>(std::move(err_read));
  return started;
}

std::optional<std::uint32_t> end_core_left_behind(std::chrono::milliseconds) {
  // The job ended every core of an earlier run with it.
  return std::nullopt;
}

}  // namespace pexora::helper::os
