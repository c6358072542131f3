/*
 * Turns a command-line verb into work on the system's service manager, or runs the process as the
 * service itself. The install, uninstall and status verbs each open their own manager connection,
 * write progress to the given stream and return either nothing or a full error text, which
 * helper_main turns into the exit code. The run verb hands service_main to the dispatcher; from
 * there run_service_inner registers the control handler, reports its states and starts the IPC
 * thread. It then sleeps on a StopChannel, the one object shared by the control handler and the
 * service main, until a stop arrives and the shutdown steps run in a fixed order.
 */
#include "service.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/identity.h"
#include "base/service_log.h"
#include "core_runner.h"
#include "ipc/server.h"
#include "os/system.h"

namespace pexora::helper {
namespace {

using os::ServiceState;
using Outcome = std::expected<void, std::string>;

std::string name_text() {
  return std::string(kServiceName);
}

// The stop signal from the control handler to the service main.
class StopChannel {
 public:
  // Sets the flag under the mutex, so a waiter that has just found it false cannot miss the
  // wake-up. Sending twice is harmless, as the flag is already true.
  void send() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
  }
  // Returns at once when the stop came before the wait began, since the flag is tested before
  // sleeping; the same test sends a spurious wake-up back to sleep.
  void wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  // Goes from false to true once and is never reset, so a channel serves a single run of the
  // service.
  bool stopped_ = false;
};

// The words printed by the status verb differ from the enumerator names: StartPending prints as
// "Starting", ContinuePending as "Resuming".
std::string_view state_word(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "Stopped";
    case ServiceState::StartPending:
      return "Starting";
    case ServiceState::StopPending:
      return "Stopping";
    case ServiceState::Running:
      return "Running";
    case ServiceState::ContinuePending:
      return "Resuming";
    case ServiceState::PausePending:
      return "Pausing";
    case ServiceState::Paused:
      return "Paused";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Stopped";
}

// Joins the two parts as they are, so the caller's text must bring its own separator: "Failed to
// open service: " and "denied" give "Failed to open service: denied". The result converts to a
// failed Outcome in the caller's return.
std::unexpected<std::string> fail(std::string_view what, const std::string& why) {
  return std::unexpected(std::string(what) + why);
}

// Starts a registered, stopped service.
Outcome start_existing(std::ostream& out) {
  auto manager = os::connect_service_manager(os::ManagerAccess::Connect);
  if (!manager) return fail("Failed to connect to service manager: ", manager.error());
  auto service = (*manager)->open(kServiceName, os::ServiceAccess::QueryStart);
  if (!service) return fail("Failed to open service: ", service.error());
  auto state = (*service)->query();
  if (!state) return fail("Failed to query service status: ", state.error());
  // The state is asked again here, because the service may have been started since install saw it
  // stopped. That counts as success, while install's own check reports a running service as an
  // error.
  if (*state == ServiceState::Running) {
    out << "Service is already running\n";
    return {};
  }
  if (auto started = (*service)->start(); !started)
    return fail("Failed to start service: ", started.error());
  out << "Service started successfully\n";
  return {};
}

// A service found stopped is pointed at this binary and started; one found running ends the verb
// with an error. When none can be opened, a new one is registered, described and started.
Outcome install(std::ostream& out) {
  auto manager = os::connect_service_manager(os::ManagerAccess::CreateService);
  if (!manager) return fail("Failed to connect to service manager: ", manager.error());
  if (auto existing = (*manager)->open(kServiceName, os::ServiceAccess::Query)) {
    if (auto state = (*existing)->query()) {
      if (*state == ServiceState::Running) return std::unexpected("Service is already running");
      if (*state == ServiceState::Stopped) {
        out << "Service already exists, starting...\n";
        // The service runs the binary that asked for it, not one left from
        // an earlier install.
        auto self = os::current_executable();
        if (!self) return fail("Failed to get current exe path: ", self.error());
        if (auto updated = (*existing)->set_binary(*self); !updated)
          return fail("Failed to update service: ", updated.error());
        return start_existing(out);
      }
    }
  }
  auto self = os::current_executable();
  if (!self) return fail("Failed to get current exe path: ", self.error());
  // Registers the path of the executable that is running install, so moving that file later leaves
  // the service pointing at the old place.
  auto service = (*manager)->create({.name = name_text(),
                                     .display_name = std::string(kDisplayName),
                                     .description = std::string(kDescription),
                                     .binary = *self});
  if (!service) return fail("Failed to create service: ", service.error());
  if (auto described = (*service)->set_description(kDescription); !described)
    return fail("Failed to set service description: ", described.error());
  if (auto started = (*service)->start(); !started)
    return fail("Failed to start service: ", started.error());
  out << "Service installed and started successfully\n";
  return {};
}

Outcome uninstall(std::ostream& out) {
  auto manager = os::connect_service_manager(os::ManagerAccess::Connect);
  if (!manager) return fail("Failed to connect to service manager: ", manager.error());
  auto service = (*manager)->open(kServiceName, os::ServiceAccess::QueryStopDelete);
  if (!service) return fail("Failed to open service: ", service.error());
  auto state = (*service)->query();
  if (!state) return fail("Failed to query service status: ", state.error());
  // Pending and paused states are sent a stop too. If it fails, the verb ends before remove and
  // the registration stays.
  if (*state != ServiceState::Stopped) {
    if (auto stopped = (*service)->stop(); !stopped)
      return fail("Failed to stop service: ", stopped.error());
  }
  if (auto removed = (*service)->remove(); !removed)
    return fail("Failed to delete service: ", removed.error());
  out << "Service uninstalled successfully\n";
  return {};
}

Outcome status(std::ostream& out) {
  auto manager = os::connect_service_manager(os::ManagerAccess::Connect);
  if (!manager) return fail("Failed to connect to service manager: ", manager.error());
  auto service = (*manager)->open(kServiceName, os::ServiceAccess::Query);
  // A failed open is an answer here, not an error: the word goes to out and the process exits with
  // 0.
  if (!service) {
    out << "NotInstalled\n";
    return {};
  }
  auto state = (*service)->query();
  if (!state) return fail("Failed to query service status: ", state.error());
  out << state_word(*state) << "\n";
  return {};
}

// A dispatcher failure is written to the service log as well as returned, so it can be read even
// when nobody sees the error stream.
Outcome run() {
  log_service("Service starting, SERVICE_NAME=" + name_text());
  if (auto ran = os::run_service_dispatcher(kServiceName, service_main); !ran) {
    log_service("Failed to start service dispatcher: " + ran.error());
    return fail("Failed to start service dispatcher: ", ran.error());
  }
  return {};
}

void print_usage(std::ostream& out) {
  const std::string exe = std::string(kExecutableName) + std::string(os::executable_suffix());
  out << kDisplayName << "\n";
  out << "\n";
  out << "Usage:\n";
  out << "  " << exe << "              Run as Windows service\n";
  out << "  " << exe << " install      Install service\n";
  out << "  " << exe << " uninstall    Uninstall service\n";
  out << "  " << exe << " status       Query service status\n";
}

Outcome run_service_inner() {
  log_service("run_service_inner starting");
  // Shared with the handler's lambda, which keeps its own reference: the channel stays alive for
  // as long as either side holds it.
  auto channel = std::make_shared<StopChannel>();

  log_service("Registering service control handler for: " + name_text());
  // The handler only signals and returns; the shutdown itself runs on the thread waiting in
  // channel->wait(). The returned bool tells whether the control was handled.
  auto registered = os::register_control_handler(kServiceName, [channel](os::Control control) {
    switch (control) {
      case os::Control::Stop:
      case os::Control::Shutdown:
        log_service("Received stop/shutdown signal");
        channel->send();
        return true;
      case os::Control::Interrogate:
        return true;
      case os::Control::Other:
        return false;
    }
    return false;
  });
  if (!registered) {
    const std::string message = "Failed to register service control handler: " + registered.error();
    log_service(message);
    return std::unexpected(message);
  }
  log_service("Service control handler registered");

  // Comes after the registration, because on Windows a service reports its status through the
  // handle that registering the handler yields.
  if (auto reported = os::report_status(os::ReportedState::StartPending); !reported) {
    log_service("Failed to set StartPending status: " + reported.error());
    return fail("Failed to set service status: ", reported.error());
  }
  log_service("Status set to StartPending");
  // A core of an earlier run that did not end with it would run beside
  // ours, out of anyone's reach.
  if (auto left = os::end_core_left_behind(kCoreStopGrace))
    log_service("Ended the core an earlier run left running, PID: " + std::to_string(*left));
  log_service("Creating IPC server...");
  auto server = std::make_shared<IpcServer>();
  std::unique_ptr<os::PipeEndpoint> endpoint = os::make_pipe_endpoint(kServiceName);
  log_service("IPC server created");

  if (auto reported = os::report_status(os::ReportedState::Running); !reported) {
    log_service("Failed to set Running status: " + reported.error());
    return fail("Failed to set service status: ", reported.error());
  }
  log_service("Status set to Running");
  log_service("Spawning IPC server thread...");
  std::thread pipe_thread;
  try {
    // The thread shares ownership of the server but borrows the endpoint and the core slot by
    // reference, so it has to be joined before endpoint goes out of scope.
    pipe_thread = std::thread(run_ipc_server, server, std::ref(*endpoint), std::ref(core_slot()));
    log_service("IPC server thread spawned");
  } catch (const std::system_error& e) {
    log_service(std::string("Failed to spawn IPC server thread: ") + e.what());
  }

  channel->wait();

  (void)os::report_status(os::ReportedState::StopPending);
  // Closed rather than emptied: a START still on its way starts nothing.
  core_slot().close();
  // Cleared before the release below, so a thread woken by that release can already see that the
  // server is to stop.
  server->running.store(false);
  // Ends the pipe waits the IPC thread may be blocked in; joining without it could wait for a
  // client that never comes.
  endpoint->release();
  // Not joinable when the spawn above threw, and joining such a thread would throw in turn.
  if (pipe_thread.joinable()) pipe_thread.join();
  (void)os::report_status(os::ReportedState::Stopped);
  return {};
}

}  // namespace

// Returns nothing to the dispatcher, so the log is where an error from the inner run ends up.
void service_main() {
  log_service("service_main called");
  if (auto ran = run_service_inner(); !ran) log_service("Service error: " + ran.error());
  log_service("service_main exiting");
}

int helper_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // No arguments give an empty verb, which is treated like "run" below; arguments after the first
  // are ignored.
  const std::string verb = args.empty() ? "" : args.front();
  Outcome outcome;
  if (verb == "install") {
    outcome = install(out);
  } else if (verb == "uninstall") {
    outcome = uninstall(out);
  } else if (verb == "status") {
    outcome = status(out);
  } else if (verb == "run" || verb.empty()) {
    outcome = run();
  } else {
    // An unknown verb prints the usage to out and exits with 0, not as an error.
    print_usage(out);
    return 0;
  }
  out.flush();
  if (!outcome) {
    err << "Error: " << outcome.error() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace pexora::helper
