/*
 * Drives the helper service through outside commands: the platform's service tool for query, start
 * and stop, and the service's own executable for install and uninstall. The four that change
 * something first ask for the privilege level; an elevated process runs the command directly, any
 * other goes through run_elevated(). Commands, the privilege level and the program directory all
 * come from the System reference, which service_control() fills with PlatformSystem, a thin layer
 * over the platform calls. Failures come back as texts that name the step that failed.
 */
#include "service/control.h"

#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "service/client.h"

namespace pexora::service {
namespace {

constexpr std::string_view kControlLog = "pexora_lib::service::control";

constexpr std::string_view kServiceExecutableStem = "Trovadex-service";
constexpr std::string_view kSidecarFolder = "sidecar";
// The service tool's codes for "already running" and "not started".
constexpr std::string_view kAlreadyRunningCode = "1056";
constexpr std::string_view kNotStartedCode = "1062";

using platform::PrivilegeLevel;
using platform::ToolCommand;
using platform::ToolOptions;
using platform::ToolOutcome;

// Tool output may hold bytes that are not valid UTF-8, so it is decoded before the trim, which
// works on Unicode text.
std::string trimmed(std::string_view bytes) {
  return std::string(px::trim_unicode(px::lossy_utf8(bytes)));
}

// Any level but NotPrivileged counts as elevated.
using System = ServiceControl::System;

// Turns the two-step platform error into one text, so that the caller can tell a token that could
// not be opened from a level that could not be read.
std::expected<PrivilegeLevel, std::string> privilege_level(System& system) {
  auto level = system.privilege_level();
  if (level) return *level;
  const platform::PrivilegeQueryError& e = level.error();
  if (e.step == platform::PrivilegeQueryError::Step::OpenToken) {
    return std::unexpected(fmt::format("Failed to get process token: {}", e.text));
  }
  return std::unexpected(fmt::format("Failed to get privilege level: {}", e.text));
}

std::string quoted_path(const std::filesystem::path& path) {
  return px::debug_quoted(px::lossy_utf8(path.string()));
}

std::string executable_name() {
  return std::string(kServiceExecutableStem) + std::string(platform::executable_suffix());
}

// The wording that separates install from uninstall, so that run_helper_verb() holds the shared
// steps once. The texts with {} are format strings filled with exactly one argument.
struct VerbTexts {
  std::string_view verb;                // "install" / "uninstall"
  std::string_view from;                // "Installing service from: {}"
  bool log_level;                       // whether the privilege level is logged
  std::string_view direct;              // "Running installer directly (already elevated)..."
  std::string_view direct_failed;       // "Failed to run installer: {}"
  std::string_view elevated;            // "Running installer with elevation (runas)..."
  std::string_view elevated_failed;     // "Failed to run elevated installer: {}"
  std::string_view succeeded;           // "Service installed successfully"
  std::string_view exit_code_failed;    // "Failed to install service with exit code: {}"
};

// The values are matched to the fields by position. Nearly all are string views, so two swapped
// lines would still compile and only show up as wrong messages.
constexpr VerbTexts kInstall{
    "install",
    "Installing service from: {}",
    true,
    "Running installer directly (already elevated)...",
    "Failed to run installer: {}",
    "Running installer with elevation (runas)...",
    "Failed to run elevated installer: {}",
    "Service installed successfully",
    "Failed to install service with exit code: {}",
};

constexpr VerbTexts kUninstall{
    "uninstall",
    "Uninstalling service from: {}",
    false,
    "Running uninstaller directly (already elevated)...",
    "Failed to run uninstaller: {}",
    "Running uninstaller with elevation (runas)...",
    "Failed to run elevated uninstaller: {}",
    "Service uninstalled successfully",
    "Failed to uninstall service with exit code: {}",
};

// Runs the helper's executable with the verb as its sole argument and waits for the exit code,
// directly or elevated. Success needs exit code 0; a missing executable ends the call before the
// privilege level is asked for.
std::expected<void, std::string> run_helper_verb(
    System& system, const std::optional<std::filesystem::path>& executable,
    const VerbTexts& texts) {
  if (!executable) return std::unexpected(std::string("Service executable not found"));
  // fmt::runtime is needed because the text is picked at run time. The compiler then does not
  // check it, and a placeholder without an argument would throw.
  PX_INFO(kControlLog, fmt::runtime(texts.from), quoted_path(*executable));
  auto level = privilege_level(system);
  if (!level) return std::unexpected(std::move(level.error()));
  if (texts.log_level)
    PX_INFO(kControlLog, "Current privilege level: {}", privilege_level_name(*level));

  const ToolCommand command{*executable, {std::string(texts.verb)}};
  // Both branches fill this. The direct run may end without an exit code, while the elevated run
  // yields a plain int.
  std::optional<int> code;
  if (*level != PrivilegeLevel::NotPrivileged) {
    PX_INFO(kControlLog, "{}", texts.direct);
    ToolOptions options;
    // Only the exit code decides the result here, so the helper's output is not collected.
    options.capture_output = false;
    auto ran = system.run_tool(command, options);
    if (!ran) return std::unexpected(fmt::format(fmt::runtime(texts.direct_failed), ran.error()));
    code = ran->exit_code;
  } else {
    PX_INFO(kControlLog, "{}", texts.elevated);
    auto ran = system.run_elevated(command);
    if (!ran) {
      return std::unexpected(fmt::format(fmt::runtime(texts.elevated_failed), ran.error()));
    }
    code = *ran;
  }
  // An empty optional never equals 0, so a run without an exit code is a failure and its message
  // ends in "None"; exit code 5 gives "Some(5)".
  if (code == 0) {
    PX_INFO(kControlLog, "{}", texts.succeeded);
    return {};
  }
  return std::unexpected(fmt::format(fmt::runtime(texts.exit_code_failed), exit_code_text(code)));
}

}  // namespace

std::string_view service_status_name(ServiceStatus status) noexcept {
  switch (status) {
    case ServiceStatus::NotInstalled:
      return "NotInstalled";
    case ServiceStatus::Stopped:
      return "Stopped";
    case ServiceStatus::Running:
      return "Running";
    case ServiceStatus::Starting:
      return "Starting";
    // Stopping shares the final return, which also covers a value outside the enum. Without a
    // default label, the compiler can still warn when a new status is not handled.
    case ServiceStatus::Stopping:
      break;
  }
  return "Stopping";
}

// Only Running sets "running". Starting, for example, gives installed true, running false and
// status "Starting".
nlohmann::ordered_json service_status_reply(ServiceStatus status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed"] = status != ServiceStatus::NotInstalled;
  out["running"] = status == ServiceStatus::Running;
  out["status"] = service_status_name(status);
  return out;
}

// A value outside the enum reads as NotPrivileged, the lowest level.
std::string_view privilege_level_name(PrivilegeLevel level) noexcept {
  switch (level) {
    case PrivilegeLevel::Elevated:
      return "Elevated";
    case PrivilegeLevel::HighIntegrityAdmin:
      return "HighIntegrityAdmin";
    case PrivilegeLevel::NotPrivileged:
      break;
  }
  return "NotPrivileged";
}

// Shows a present code apart from a missing one in logs and errors: 0 becomes "Some(0)", no code
// becomes "None".
std::string exit_code_text(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Looks for the helper beside the program first, then in the sidecar folder, and returns the first
// hit. Nullopt covers both an unknown program directory and no hit; install() and uninstall()
// report either as "Service executable not found".
std::optional<std::filesystem::path> ServiceControl::find_executable() const {
  auto dir = system_.program_directory();
  if (!dir) return std::nullopt;
  const std::string name = executable_name();
  for (const std::filesystem::path& candidate : {*dir / name, *dir / kSidecarFolder / name}) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present even if its target is
    // gone. A candidate whose status cannot be read is passed over, and the error_code form keeps
    // that from throwing.
    if (std::filesystem::symlink_status(candidate, ec).type() !=
        std::filesystem::file_type::not_found && !ec) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Reads the state from words in the service tool's output. This method returns every status except
// Stopping.
ServiceStatus ServiceControl::query_status() const {
  ToolOptions options;
  options.windowless = false;
  auto ran = system_.run_tool(system_.service_tool_command("query", kServiceName), options);
  // A tool that could not run, a nonzero exit code and a missing one all read as NotInstalled.
  if (!ran || ran->exit_code != 0) return ServiceStatus::NotInstalled;
  const std::string out = px::lossy_utf8(ran->stdout_bytes);
  // The first word found wins, so the order of these tests counts. "STOP_PENDING" does not contain
  // "STOPPED" and needs its own test; it is reported as Stopped too.
  if (out.find("RUNNING") != std::string::npos) return ServiceStatus::Running;
  if (out.find("STOPPED") != std::string::npos) return ServiceStatus::Stopped;
  if (out.find("STOP_PENDING") != std::string::npos) return ServiceStatus::Stopped;
  if (out.find("START_PENDING") != std::string::npos) return ServiceStatus::Starting;
  // The query itself succeeded, so the service is known to exist; a state not listed above counts
  // as Stopped.
  return ServiceStatus::Stopped;
}

// Asks the service tool to start the service; one that is already running counts as success on the
// direct path. The tool's success does not mean the pipe answers yet, which is what
// wait_for_service_ipc() is for.
std::expected<void, std::string> ServiceControl::start() const {
  PX_INFO(kControlLog, "Starting service '{}' via sc...", kServiceName);
  auto level = privilege_level(system_);
  if (!level) return std::unexpected(std::move(level.error()));
  if (*level == PrivilegeLevel::NotPrivileged) {
    PX_INFO(kControlLog, "Running sc start with elevation...");
    // Only a failure to run the command is an error here. The exit code is not examined and there
    // is no output to search; query_status() gives the resulting state.
    auto ran = system_.run_elevated(system_.elevated_service_tool_command("start", kServiceName));
    if (!ran) return std::unexpected(fmt::format("Failed to run elevated sc start: {}", ran.error()));
    PX_INFO(kControlLog, "Service start command executed with elevation");
    return {};
  }
  PX_INFO(kControlLog, "Running sc start directly (already elevated)...");
  auto ran = system_.run_tool(system_.service_tool_command("start", kServiceName), ToolOptions{});
  if (!ran) return std::unexpected(fmt::format("Failed to execute sc start: {}", ran.error()));
  const std::string out = px::lossy_utf8(ran->stdout_bytes);
  const std::string err = px::lossy_utf8(ran->stderr_bytes);
  PX_INFO(kControlLog, "sc start exit code: {}", exit_code_text(ran->exit_code));
  if (!out.empty()) PX_INFO(kControlLog, "sc start stdout: {}", trimmed(out));
  if (!err.empty()) PX_INFO(kControlLog, "sc start stderr: {}", trimmed(err));
  if (ran->exit_code == 0) {
    PX_INFO(kControlLog, "Service started successfully");
    return {};
  }
  // The code is looked for in both streams, and only after a nonzero exit. An "already running"
  // answer leaves the service in the wanted state, so it is success.
  if (out.find(kAlreadyRunningCode) != std::string::npos ||
      err.find(kAlreadyRunningCode) != std::string::npos) {
    PX_INFO(kControlLog, "Service already running");
    return {};
  }
  return std::unexpected(fmt::format("Failed to start service: {} {}", out, err));
}

// Mirrors start(): the same privilege split, with "not started" as the answer that counts as
// success. A stop request for a service that is already down can therefore be repeated without an
// error.
std::expected<void, std::string> ServiceControl::stop() const {
  PX_INFO(kControlLog, "Stopping service '{}'...", kServiceName);
  auto level = privilege_level(system_);
  if (!level) return std::unexpected(std::move(level.error()));
  if (*level == PrivilegeLevel::NotPrivileged) {
    PX_INFO(kControlLog, "Running sc stop with elevation...");
    // A declined prompt cannot stop anything: that much is reported.
    auto ran = system_.run_elevated(system_.elevated_service_tool_command("stop", kServiceName));
    if (!ran) return std::unexpected(fmt::format("Failed to run elevated sc stop: {}", ran.error()));
    return {};
  }
  auto ran = system_.run_tool(system_.service_tool_command("stop", kServiceName), ToolOptions{});
  if (!ran) return std::unexpected(fmt::format("Failed to stop service: {}", ran.error()));
  if (ran->exit_code == 0) {
    PX_INFO(kControlLog, "Service stopped successfully");
    return {};
  }
  const std::string out = px::lossy_utf8(ran->stdout_bytes);
  const std::string err = px::lossy_utf8(ran->stderr_bytes);
  // The number is matched as a plain substring of the output, not compared with the exit code.
  if (out.find(kNotStartedCode) != std::string::npos ||
      err.find(kNotStartedCode) != std::string::npos) {
    PX_INFO(kControlLog, "Service already stopped");
    return {};
  }
  return std::unexpected(fmt::format("Failed to stop service: {} {}", out, err));
}

// The executable is looked up anew on each call, so a helper put in place while the program runs
// is found.
std::expected<void, std::string> ServiceControl::install() const {
  return run_helper_verb(system_, find_executable(), kInstall);
}

std::expected<void, std::string> ServiceControl::uninstall() const {
  return run_helper_verb(system_, find_executable(), kUninstall);
}

namespace {

// The system as the program meets it.
class PlatformSystem final : public ServiceControl::System {
 public:
  std::expected<ToolOutcome, std::string> run_tool(const ToolCommand& command,
                                                   const ToolOptions& options) override {
    return platform::run_tool(command, options);
  }
  ToolCommand service_tool_command(std::string_view verb, std::string_view service) override {
    return platform::service_tool_command(verb, service);
  }
  ToolCommand elevated_service_tool_command(std::string_view verb,
                                            std::string_view service) override {
    return platform::elevated_service_tool_command(verb, service);
  }
  std::expected<PrivilegeLevel, platform::PrivilegeQueryError> privilege_level() override {
    return platform::process_privilege_level();
  }
  std::expected<int, std::string> run_elevated(const ToolCommand& command) override {
    return platform::run_elevated(command);
  }
  // The folder of the running executable, the base for find_executable(). A path without a parent
  // gives nullopt, since there would be no folder to search.
  std::optional<std::filesystem::path> program_directory() override {
    auto self = platform::current_executable();
    if (!self || !self->has_parent_path()) return std::nullopt;
    return self->parent_path();
  }
};

}  // namespace

ServiceControl& service_control() {
  // Built on the first call, and only once even if several threads arrive together. As no
  // destructor runs at exit, the reference stays valid during static destruction.
  static auto* control = new ServiceControl(*new PlatformSystem);  // never freed
  return *control;
}

}  // namespace pexora::service
