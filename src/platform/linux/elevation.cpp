// Administrator rights on Linux: root is the administrator; pkexec asks the
// user for them (polkit's consent prompt) and runs one command as root.
#include "platform/elevation.h"

#include <unistd.h>

#include <string>

#include "platform/linux/consent_tool.h"

namespace pexora::platform {
namespace {

constexpr std::string_view kNoOpProgram = "/bin/true";
// An elevated launch waits as long as the user takes over the prompt; this
// only ends a tool that hangs for good.
constexpr std::chrono::hours kElevatedWaitLimit{24};

// pkexec's own exit statuses: the prompt was dismissed (126) or the user is
// not authorised (127).
constexpr int kConsentDismissed = 126;
constexpr int kConsentRefused = 127;

}  // namespace

std::expected<int, std::string> ConsentTool::run_consented(const ToolCommand& command) const {
  ToolCommand elevated{program_, {command.program.string()}};
  elevated.args.insert(elevated.args.end(), command.args.begin(), command.args.end());
  ToolOptions options;
  options.capture_output = false;
  options.timeout = kElevatedWaitLimit;
  auto ran = run_tool(elevated, options);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return ran->exit_code.value_or(-1);
}

std::expected<int, std::string> ConsentTool::run_elevated(const ToolCommand& command) const {
  auto code = run_consented(command);
  if (code && (*code == kConsentDismissed || *code == kConsentRefused)) {
    return std::unexpected("elevation request was cancelled (consent tool exit status " +
                           std::to_string(*code) + ")");
  }
  return code;
}

std::expected<int, std::string> ConsentTool::request_prompt() const {
  return run_consented(ToolCommand{std::filesystem::path(kNoOpProgram), {}});
}

std::expected<PrivilegeLevel, PrivilegeQueryError> process_privilege_level() {
  return ::geteuid() == 0 ? PrivilegeLevel::Elevated : PrivilegeLevel::NotPrivileged;
}

std::expected<int, std::string> run_elevated(const ToolCommand& command) {
  return ConsentTool().run_elevated(command);
}

bool is_administrator() {
  return ::geteuid() == 0;
}

std::expected<int, std::string> request_elevation_prompt() {
  return ConsentTool().request_prompt();
}

}  // namespace pexora::platform
