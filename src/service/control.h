// Installing, removing, starting, stopping and querying the helper service
// as the signed-in user: the system's service tool for query, start and
// stop, the helper executable's own "install" and "uninstall" verbs for
// registration. What needs administrator rights runs directly when the
// program already has them, else through the consent prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/elevation.h"
#include "platform/service_tool.h"

namespace pexora::service {

enum class ServiceStatus : std::uint8_t { NotInstalled, Stopped, Running, Starting, Stopping };

// "NotInstalled", "Stopped", "Running", "Starting", "Stopping".
std::string_view service_status_name(ServiceStatus status) noexcept;

// {"installed","running","status"} in this order.
nlohmann::ordered_json service_status_reply(ServiceStatus status);

// "NotPrivileged", "Elevated", "HighIntegrityAdmin".
std::string_view privilege_level_name(platform::PrivilegeLevel level) noexcept;

// What the operations ask of the system; tests replace them.
struct ServiceControlHooks {
  std::function<std::expected<platform::ToolOutcome, std::string>(const platform::ToolCommand&,
                                                                  const platform::ToolOptions&)>
      run_tool;
  std::function<platform::ToolCommand(std::string_view verb, std::string_view service)>
      service_tool_command;
  std::function<platform::ToolCommand(std::string_view verb, std::string_view service)>
      elevated_service_tool_command;
  std::function<std::expected<platform::PrivilegeLevel, platform::PrivilegeQueryError>()>
      privilege_level;
  std::function<std::expected<int, std::string>(const platform::ToolCommand&)> run_elevated;
  // The directory of the running program; none when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> program_directory;
};

ServiceControlHooks default_service_control_hooks();
// The hooks in force (the defaults unless a test set others).
ServiceControlHooks service_control_hooks();
// Null-free hooks replace the process-wide ones; an empty member keeps its
// default. Calling with {} restores them all.
void set_service_control_hooks_for_testing(ServiceControlHooks hooks);

// The helper executable: beside the program, else in its "sidecar" folder.
std::optional<std::filesystem::path> find_service_executable();

// Never fails: a tool that cannot run or ends with a non-zero status reads
// as NotInstalled. A stop-pending service reads as Stopped.
ServiceStatus sc_query_service_status();
std::expected<void, std::string> sc_start_service();
std::expected<void, std::string> sc_stop_service();
std::expected<void, std::string> run_service_installer();
std::expected<void, std::string> run_service_uninstaller();

// "Some(3)", "Some(-1)", "None": how exit codes appear in messages.
std::string exit_code_text(std::optional<int> code);

}  // namespace pexora::service
