// Installing, removing, starting, stopping and querying the helper service
// as the signed-in user: the system's service tool for query, start and
// stop, the helper executable's own "install" and "uninstall" verbs for
// registration. What needs administrator rights runs directly when the
// program already has them, else through the consent prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

// Installs, removes, starts, stops and queries the helper service through
// the system it is given: the platform's tools in the program, scripted runs
// in tests.
class ServiceControl {
 public:
  // What the operations ask of the system.
  class System {
   public:
    virtual ~System() = default;
    virtual std::expected<platform::ToolOutcome, std::string> run_tool(
        const platform::ToolCommand& command, const platform::ToolOptions& options) = 0;
    virtual platform::ToolCommand service_tool_command(std::string_view verb,
                                                       std::string_view service) = 0;
    virtual platform::ToolCommand elevated_service_tool_command(std::string_view verb,
                                                                std::string_view service) = 0;
    virtual std::expected<platform::PrivilegeLevel, platform::PrivilegeQueryError>
    privilege_level() = 0;
    virtual std::expected<int, std::string> run_elevated(const platform::ToolCommand& command) = 0;
    // The directory of the running program; none when it cannot be had.
    virtual std::optional<std::filesystem::path> program_directory() = 0;
  };

  explicit ServiceControl(System& system) : system_(system) {}

  // The helper executable: beside the program, else in its "sidecar" folder.
  std::optional<std::filesystem::path> find_executable() const;

  // Never fails: a tool that cannot run or ends with a non-zero status reads
  // as NotInstalled. A stop-pending service reads as Stopped.
  ServiceStatus query_status() const;
  std::expected<void, std::string> start() const;
  std::expected<void, std::string> stop() const;
  std::expected<void, std::string> install() const;
  std::expected<void, std::string> uninstall() const;

 private:
  System& system_;
};

// The process-wide control over the platform's own tools.
ServiceControl& service_control();

// "Some(3)", "Some(-1)", "None": how exit codes appear in messages.
std::string exit_code_text(std::optional<int> code);

}  // namespace pexora::service
