// trovadex-sc: the Linux stand-in of the Windows "sc" tool that the desktop
// program runs to query, start and stop the helper service. It speaks as sc
// does: the same reports on standard output and the system error code as
// the exit status (which Linux keeps to its low eight bits: 1060 exits 36,
// 1056 exits 32, 1062 exits 38; zero and non-zero stay apart).
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>

#include "base/identity.h"
#include "linux/paths.h"
#include "linux/service_control.h"
#include "os/system.h"

namespace {

using pexora::helper::os::ServiceState;

// failed() prints these in full, while the exit status carries only their low eight bits.
constexpr int kAccessDenied = 5;
constexpr int kServiceRequestTimeout = 1053;
constexpr int kAlreadyRunning = 1056;
constexpr int kDoesNotExist = 1060;
constexpr int kCannotAcceptControl = 1061;
constexpr int kNotActive = 1062;

// 1053 leaves as 29 and 1061 as 37, while 5 stays 5. A code that is a multiple of 256 would leave
// as 0 and look like success, so none may be added.
int exit_with(int code) {
  return code & 0xFF;
}

// The report goes to standard output in sc's form, and the Linux reason goes to standard error so
// that it does not disturb a program reading the report. The return value is meant to be main's.
int failed(std::string_view call, int code, std::string_view message,
           std::string_view detail = {}) {
  std::cout << "[SC] " << call << " FAILED " << code << ":\n\n" << message << "\n\n";
  if (!detail.empty()) std::cerr << detail << "\n";
  return exit_with(code);
}

// These are the numbers sc prints, written out so that they do not depend on the enum's own
// values. A value outside the enum falls through to 1, the same state that state_name falls back
// to.
int state_number(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return 1;
    case ServiceState::StartPending:
      return 2;
    case ServiceState::StopPending:
      return 3;
    case ServiceState::Running:
      return 4;
    case ServiceState::ContinuePending:
      return 5;
    case ServiceState::PausePending:
      return 6;
    case ServiceState::Paused:
      return 7;
  }
  return 1;
}

// Must stay in step with state_number, since the report prints both side by side, as in "4
// RUNNING".
std::string_view state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "STOPPED";
    case ServiceState::StartPending:
      return "START_PENDING";
    case ServiceState::StopPending:
      return "STOP_PENDING";
    case ServiceState::Running:
      return "RUNNING";
    case ServiceState::ContinuePending:
      return "CONTINUE_PENDING";
    case ServiceState::PausePending:
      return "PAUSE_PENDING";
    case ServiceState::Paused:
      return "PAUSED";
  }
  return "STOPPED";
}

// Only the name, the state and the accepted controls vary. The type, exit codes, checkpoint and
// wait hint are fixed text and say nothing about the real process.
void print_report(std::string_view service, ServiceState state) {
  const bool running = state == ServiceState::Running;
  std::cout << "\nSERVICE_NAME: " << service << " \n"
            << "        TYPE               : 10  WIN32_OWN_PROCESS  \n"
            << "        STATE              : " << state_number(state) << "  " << state_name(state)
            << " \n"
            << "                                ("
            << (running ? "STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN"
                        : "NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN")
            << ")\n"
            << "        WIN32_EXIT_CODE    : 0  (0x0)\n"
            << "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
            << "        CHECKPOINT         : 0x0\n"
            << "        WAIT_HINT          : 0x0\n";
}

int usage() {
  std::cout << "DESCRIPTION:\n"
               "        Queries, starts and stops the Qelvolink helper service, as sc does.\n"
               "USAGE:\n"
               "        trovadex-sc query|start|stop <service>\n";
  return 1;
}

}  // namespace

// Each verb opens the service and queries it once; start and stop judge that state, act, and query
// again for the report. Every refusal returns through failed().
int main(int argc, char** argv) {
  namespace os = pexora::helper::os;
  namespace helper = pexora::helper;
  // Arguments after the service name are ignored.
  if (argc < 3) return usage();
  const std::string_view verb = argv[1];
  const std::string service_name = argv[2];
  if (verb != "query" && verb != "start" && verb != "stop") return usage();

  // sc names a different call when a query cannot open the service, and the report follows it.
  const std::string open_call =
      verb == "query" ? "EnumQueryServicesStatus:OpenService" : "OpenService";
  // Any user may query. For start and stop this comes before the service is looked up, so a caller
  // without root gets 5 whether or not the service exists.
  if (verb != "query" && ::geteuid() != 0)
    return failed(open_call, kAccessDenied, "Access is denied.");

  auto self = os::current_executable();
  if (!self)
    return failed(open_call, kDoesNotExist,
                  "The specified service does not exist as an installed service.", self.error());
  // The helper is expected in the same directory as this tool, so the two must be installed
  // together.
  const auto helper_binary = self->parent_path() / (std::string(helper::kExecutableName) +
                                                    std::string(os::executable_suffix()));
  auto manager = pexora::helper::linux_os::make_service_manager(
      pexora::helper::linux_os::service_paths(), helper_binary);
  auto service = manager->open(service_name, os::ServiceAccess::QueryStart);
  // Whatever kept the service from opening, the report says 1060; the actual reason is on standard
  // error.
  if (!service)
    return failed(open_call, kDoesNotExist,
                  "The specified service does not exist as an installed service.", service.error());
  auto state = (*service)->query();
  if (!state)
    return failed(
        "QueryServiceStatus", kServiceRequestTimeout,
        "The service did not respond to the start or control request in a timely fashion.",
        state.error());

  if (verb == "start") {
    // Any state but Stopped is refused, so a service that is still stopping also answers 1056.
    if (*state != ServiceState::Stopped)
      return failed("StartService", kAlreadyRunning,
                    "An instance of the service is already running.");
    if (auto started = (*service)->start(); !started)
      return failed(
          "StartService", kServiceRequestTimeout,
          "The service did not respond to the start or control request in a timely fashion.",
          started.error());
    // Asked again so that the report shows the state after the start and not the one before it.
    state = (*service)->query();
  } else if (verb == "stop") {
    // Only Stopped is refused here; a service that is still starting is passed on to stop().
    if (*state == ServiceState::Stopped)
      return failed("ControlService", kNotActive, "The service has not been started.");
    if (auto stopped = (*service)->stop(); !stopped)
      return failed("ControlService", kCannotAcceptControl,
                    "The service cannot accept control messages at this time.", stopped.error());
    state = (*service)->query();
  }
  // The first query was checked above, so the fallback only covers a failed second one. By then
  // the start or stop has succeeded, and the exit status stays 0.
  print_report(service_name, state.value_or(ServiceState::Stopped));
  return 0;
}
