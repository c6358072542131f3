// Running as the service on Windows: the dispatcher, the control handler and
// the status reports.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/system.h"
#include "windows/security.h"
#include "windows/win.h"

namespace pexora::helper::os {
namespace {

using windows_os::kScmFailure;

struct Host {
  std::wstring name;
  // Set once service_main has returned.
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::function<void()> main;
  std::function<bool(Control)> handler;
  SERVICE_STATUS_HANDLE status = nullptr;
};

Host& host() {
  static Host* const h = new Host;
  return *h;
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  Control kind = Control::Other;
  if (control == SERVICE_CONTROL_STOP) kind = Control::Stop;
  if (control == SERVICE_CONTROL_SHUTDOWN) kind = Control::Shutdown;
  if (control == SERVICE_CONTROL_INTERROGATE) kind = Control::Interrogate;
  const auto& handler = host().handler;
  return handler && handler(kind) ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_entry(DWORD, LPWSTR*) {
  // The service starts in the system folder; it works in a folder of its
  // own, so that relative paths are checked where the core reads them.
  if (auto work = windows_os::service_work_dir()) ::SetCurrentDirectoryW(work->c_str());
  if (host().main) host().main();
  std::lock_guard lock(host().mutex);
  host().ended = true;
  host().ended_cv.notify_all();
}

}  // namespace

std::expected<void, std::string> run_service_dispatcher(std::string_view service,
                                                        const std::function<void()>& service_main) {
  host().name = windows_os::widen(service);
  host().main = service_main;
  SERVICE_TABLE_ENTRYW table[] = {{host().name.data(), service_entry}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return std::unexpected(kScmFailure);
  // The dispatcher returns as soon as the stopped state is reported, while
  // service_main still writes its last lines; the process ends after them.
  std::unique_lock lock(host().mutex);
  host().ended_cv.wait_for(lock, std::chrono::seconds(5), [] { return host().ended; });
  return {};
}

std::expected<void, std::string> register_control_handler(std::string_view service,
                                                          std::function<bool(Control)> handler) {
  host().handler = std::move(handler);
  host().status =
      ::RegisterServiceCtrlHandlerExW(windows_os::widen(service).c_str(), control_handler, nullptr);
  if (host().status == nullptr) return std::unexpected(kScmFailure);
  return {};
}

std::expected<void, std::string> report_status(ReportedState state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = 0;
  switch (state) {
    case ReportedState::StartPending:
      status.dwCurrentState = SERVICE_START_PENDING;
      status.dwWaitHint = 10000;
      break;
    case ReportedState::Running:
      status.dwCurrentState = SERVICE_RUNNING;
      status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
      break;
    case ReportedState::StopPending:
      status.dwCurrentState = SERVICE_STOP_PENDING;
      status.dwWaitHint = 10000;
      break;
    case ReportedState::Stopped:
      status.dwCurrentState = SERVICE_STOPPED;
      break;
  }
  if (host().status == nullptr || !::SetServiceStatus(host().status, &status))
    return std::unexpected(kScmFailure);
  return {};
}

}  // namespace pexora::helper::os
