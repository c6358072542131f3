// The desktop program's entry.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program/operator_config.h"
#include "shell/shell.h"

namespace pexora::shell {
class Desktop;
}
namespace pexora::core {
class CoreManager;
class ServiceClient;
}  // namespace pexora::core

namespace pexora::app {

struct AppContext;

struct CommandLine {
  bool headless = false;
  std::optional<std::string> bridge;           // --bridge HOST:PORT
  std::optional<std::string> operator_config;  // --operator-config PATH
  bool minimized = false;                      // --minimized (start with the session)
  std::vector<std::string> links;              // other arguments (deep links)
};

// Reads the arguments after the program name; the error text names the
// offending argument.
std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);

// The setup that every start runs before the first command: the application
// handle, the path provider and the log; with a desktop shell also the window
// chrome, the tray, the main window and the URL-scheme registration.
void app_setup(std::shared_ptr<shell::Shell> shell, const OperatorConfig& config,
               shell::Desktop* desktop = nullptr, const AppContext* context = nullptr);

struct ExitWaits {
  std::chrono::milliseconds service_stop_wait{2000};  // for STATUS to say "Stopped"
  std::chrono::milliseconds service_poll_interval{100};
};

// What the program restores at exit: the proxy core stopped, through the
// helper service when it runs the core (TUN off through the controller,
// STOP, STATUS until "Stopped"). Never fails. The first form works on the
// process-wide manager and service client.
void exit_cleanup();
void exit_cleanup(core::CoreManager& manager, core::ServiceClient& service, ExitWaits waits = {});

// Runs the clean-up (exit_cleanup() when none is given) on a thread of its
// own and waits for it at most limit; false when it did not finish in time.
// A fault inside it is absorbed.
bool run_exit_cleanup(std::chrono::milliseconds limit, std::function<void()> cleanup = {});

// The exit's steps once the shell's loop has ended, in this order, and their
// bounds. An empty cleanup is exit_cleanup().
struct ExitSequence {
  std::function<void()> stop_monitor;   // the network monitor's loop ends
  std::function<void()> cleanup;        // the system proxy and the core
  std::function<void()> release_shell;  // what holds this run's shell
  std::function<void()> stop_runtime;   // the worker pools
  // Ends the process at once with the code; tests record it instead.
  std::function<void(int)> end_process = [](int code) { std::_Exit(code); };
  std::chrono::milliseconds teardown_limit{5000};  // the monitor, the pools
  std::chrono::milliseconds cleanup_limit{30000};
};

// "Application exiting, cleaning up...", the monitor stopped, the clean-up,
// "Cleanup completed", then the shell released and the pools ended. The
// clean-up runs even when the monitor did not stop within its bound; a step
// still running past its bound is not torn down under: end_process(code)
// comes instead of the steps after it.
void run_exit_sequence(int code, const ExitSequence& steps);

// Runs the program; returns the process's exit code.
int run_application(int argc, char** argv);

}  // namespace pexora::app
