// The service's registration through the service control manager.
#include <windows.h>

#include <memory>

#include "os/system.h"
#include "windows/security.h"
#include "windows/win.h"

namespace pexora::helper::os {
namespace {

using windows_os::kScmFailure;

using windows_os::widen;
using Outcome = std::expected<void, std::string>;

// Owns one handle of the service control manager and closes it at the end of its life. Copying is
// barred, since two owners would close the same handle twice; a null handle may be held and is not
// closed.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The user who asked for the install: the pipe serves this one besides
// SYSTEM and Administrators. That is the session's user rather than the
// installer's token, which is an administrator's when a standard user
// elevated with an administrator's credentials.
Outcome record_requesting_user(std::string_view service) {
  // Reached from create and from set_binary, so both a new registration and a changed binary renew
  // the record.
  const std::wstring sid = windows_os::client_sid_for_install(windows_os::session_user_sid(),
                                                              windows_os::process_user_sid());
  if (sid.empty()) return std::unexpected(windows_os::last_error_text());
  return windows_os::record_client_sid(service, sid);
}

// The path goes in as one quoted argument because Windows parses this text as a command line: a
// bare C:\Program Files\a.exe could be taken as C:\Program.exe with the rest as arguments.
std::wstring quoted_binary(const std::filesystem::path& binary) {
  std::wstring line;
  windows_os::append_quoted_argument(line, binary.native());
  return line;
}

// One service's handle, good only for the calls whose rights it was opened with: open gives query
// and, on request, start or stop and delete; create gives start and configuration changes. The
// shared manager handle lets this object outlive the WinManager that made it, and set_binary opens
// through it.
class WinService final : public Service {
 public:
  WinService(std::shared_ptr<ServiceHandle> manager, SC_HANDLE service, std::string name)
      : manager_(std::move(manager)), service_(service), name_(std::move(name)) {}

  std::expected<ServiceState, std::string> query() override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service_.get(), &status)) return std::unexpected(kScmFailure);
    switch (status.dwCurrentState) {
      case SERVICE_START_PENDING:
        return ServiceState::StartPending;
      case SERVICE_STOP_PENDING:
        return ServiceState::StopPending;
      case SERVICE_RUNNING:
        return ServiceState::Running;
      case SERVICE_CONTINUE_PENDING:
        return ServiceState::ContinuePending;
      case SERVICE_PAUSE_PENDING:
        return ServiceState::PausePending;
      case SERVICE_PAUSED:
        return ServiceState::Paused;
      // SERVICE_STOPPED ends here, as would a value outside the list.
      default:
        return ServiceState::Stopped;
    }
  }

  // Returns once the start is accepted, not when the service reaches Running; a service that
  // already runs gives a failure.
  Outcome start() override {
    if (!::StartServiceW(service_.get(), 0, nullptr)) return std::unexpected(kScmFailure);
    return {};
  }

  Outcome stop() override {
    SERVICE_STATUS status{};
    if (!::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status))
      return std::unexpected(kScmFailure);
    // The stopped state is not awaited; a short pause lets it come.
    ::Sleep(1000);
    return {};
  }

  // DeleteService only marks the service: its entry goes when the service has stopped and the last
  // open handle to it is closed, this object's included.
  Outcome remove() override {
    if (!::DeleteService(service_.get())) return std::unexpected(kScmFailure);
    return {};
  }

  // Needs SERVICE_CHANGE_CONFIG, which a service from create has and one from open does not.
  Outcome set_description(std::string_view description) override {
    std::wstring text = widen(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    if (!::ChangeServiceConfig2W(service_.get(), SERVICE_CONFIG_DESCRIPTION, &info))
      return std::unexpected(kScmFailure);
    return {};
  }

  Outcome set_binary(const std::filesystem::path& binary) override {
    // The object's own handle may lack SERVICE_CHANGE_CONFIG, so a second one is opened by name
    // for this change alone.
    ServiceHandle changer(
        ::OpenServiceW(manager_->get(), widen(name_).c_str(), SERVICE_CHANGE_CONFIG));
    if (changer.get() == nullptr) return std::unexpected(kScmFailure);
    const std::wstring line = quoted_binary(binary);
    // SERVICE_NO_CHANGE and the null pointers keep the type, start mode, account and other
    // settings; only the command line is replaced.
    if (!::ChangeServiceConfigW(changer.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                SERVICE_NO_CHANGE, line.c_str(), nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr)) {
      return std::unexpected(kScmFailure);
    }
    // The user is recorded last; when that fails, the failure is returned with the new command
    // line already in place.
    return record_requesting_user(name_);
  }

 private:
  std::shared_ptr<ServiceHandle> manager_;
  ServiceHandle service_;
  std::string name_;
};

class WinManager final : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : manager_(std::make_shared<ServiceHandle>(h)) {}

  std::expected<std::unique_ptr<Service>, std::string> open(std::string_view name,
                                                            ServiceAccess access) override {
    // Asks for no more than the use needs: QueryStart yields SERVICE_QUERY_STATUS | SERVICE_START,
    // so remove on such an object is refused.
    DWORD rights = SERVICE_QUERY_STATUS;
    if (access == ServiceAccess::QueryStart) rights |= SERVICE_START;
    if (access == ServiceAccess::QueryStopDelete) rights |= SERVICE_STOP | DELETE;
    SC_HANDLE service = ::OpenServiceW(manager_->get(), widen(name).c_str(), rights);
    if (service == nullptr) return std::unexpected(kScmFailure);
    return std::make_unique<WinService>(manager_, service, std::string(name));
  }

  std::expected<std::unique_ptr<Service>, std::string> create(
      const ServiceRegistration& registration) override {
    const std::wstring line = quoted_binary(registration.binary);
    // The null account name means LocalSystem, and SERVICE_DEMAND_START means that the service
    // waits for a start request.
    SC_HANDLE service = ::CreateServiceW(
        manager_->get(), widen(registration.name).c_str(), widen(registration.display_name).c_str(),
        SERVICE_CHANGE_CONFIG | SERVICE_START, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return std::unexpected(kScmFailure);
    auto made = std::make_unique<WinService>(manager_, service, registration.name);
    if (auto recorded = record_requesting_user(registration.name); !recorded) {
      // A service that serves nobody but administrators would pass for an
      // installed one: it goes again, or the message says that it stayed.
      made.reset();
      const std::string why = "the user to serve could not be recorded (" + recorded.error() + ")";
      // The handle closed above had no DELETE right, so the service is opened by name once more
      // with it.
      ServiceHandle doomed(
          ::OpenServiceW(manager_->get(), widen(registration.name).c_str(), DELETE));
      if (doomed.get() != nullptr && ::DeleteService(doomed.get()))
        return std::unexpected(why + "; the service was removed again");
      return std::unexpected(why +
                             ", and the service could not be removed again: it stays registered, "
                             "serving no user, until it is uninstalled");
    }
    return made;
  }

 private:
  std::shared_ptr<ServiceHandle> manager_;
};

}  // namespace

std::expected<std::unique_ptr<ServiceManager>, std::string> connect_service_manager(
    ManagerAccess access) {
  // The right to create services is normally an administrator's, so it is asked for only on
  // request; connecting is enough to open existing services.
  const DWORD rights = access == ManagerAccess::CreateService
                           ? SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE
                           : SC_MANAGER_CONNECT;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, rights);
  if (manager == nullptr) return std::unexpected(kScmFailure);
  return std::make_unique<WinManager>(manager);
}

}  // namespace pexora::helper::os
