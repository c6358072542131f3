// The service tool on Linux: trovadex-sc beside the program, which speaks
// like the Windows sc tool (systemd where it runs, else the helper's own
// foreground mode). Tools run through the platform's child processes.
#include "platform/service_tool.h"

#include "platform/process.h"

namespace pexora::platform {
namespace {

constexpr std::string_view kServiceToolName = "trovadex-sc";
constexpr std::size_t kMaxToolOutput = 1 << 20;

std::filesystem::path service_tool_path() {
  auto self = current_executable();
  if (!self) return std::filesystem::path("/") / kServiceToolName;
  return self->parent_path() / kServiceToolName;
}

}  // namespace

std::expected<ToolOutcome, std::string> run_tool(const ToolCommand& command,
                                                 const ToolOptions& options) {
  ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  auto ran = run_process(spec, options.timeout, options.capture_output ? kMaxToolOutput : 0);
  if (!ran) return std::unexpected(std::move(ran.error()));
  ToolOutcome outcome;
  outcome.exit_code = ran->termination.exit_code;
  if (options.capture_output) {
    outcome.stdout_bytes = std::move(ran->stdout_text);
    outcome.stderr_bytes = std::move(ran->stderr_text);
  }
  return outcome;
}

ToolCommand service_tool_command(std::string_view verb, std::string_view service) {
  return ToolCommand{service_tool_path(), {std::string(verb), std::string(service)}};
}

ToolCommand elevated_service_tool_command(std::string_view verb, std::string_view service) {
  return service_tool_command(verb, service);
}

}  // namespace pexora::platform
