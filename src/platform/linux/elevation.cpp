// Administrator rights on Linux: root is the administrator; pkexec asks the
// user for them (polkit's consent prompt) and runs one command as root.
#include "platform/elevation.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace pexora::platform {
namespace {

constexpr std::string_view kConsentTool = "/usr/bin/pkexec";
constexpr std::string_view kNoOpProgram = "/bin/true";
// An elevated launch waits as long as the user takes over the prompt; this
// only ends a tool that hangs for good.
constexpr std::chrono::hours kElevatedWaitLimit{24};

struct ToolSlot {
  std::mutex mutex;
  std::filesystem::path tool{kConsentTool};
};
ToolSlot& tool_slot() {
  static auto* slot = new ToolSlot;  // never freed
  return *slot;
}

std::filesystem::path consent_tool() {
  auto& slot = tool_slot();
  std::lock_guard lock(slot.mutex);
  return slot.tool;
}

// pkexec's own exit statuses: the prompt was dismissed (126) or the user is
// not authorised (127).
constexpr int kConsentDismissed = 126;
constexpr int kConsentRefused = 127;

std::expected<int, std::string> run_consented(const ToolCommand& command) {
  ToolCommand elevated{consent_tool(), {command.program.string()}};
  elevated.args.insert(elevated.args.end(), command.args.begin(), command.args.end());
  ToolOptions options;
  options.capture_output = false;
  options.timeout = kElevatedWaitLimit;
  auto ran = run_tool(elevated, options);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return ran->exit_code.value_or(-1);
}

}  // namespace

std::expected<PrivilegeLevel, PrivilegeQueryError> process_privilege_level() {
  return ::geteuid() == 0 ? PrivilegeLevel::Elevated : PrivilegeLevel::NotPrivileged;
}

std::expected<int, std::string> run_elevated(const ToolCommand& command) {
  auto code = run_consented(command);
  if (code && (*code == kConsentDismissed || *code == kConsentRefused)) {
    return std::unexpected("elevation request was cancelled (consent tool exit status " +
                           std::to_string(*code) + ")");
  }
  return code;
}

bool is_administrator() {
  return ::geteuid() == 0;
}

std::expected<int, std::string> request_elevation_prompt() {
  return run_consented(ToolCommand{std::filesystem::path(kNoOpProgram), {}});
}

void set_elevation_tool_for_testing(const std::filesystem::path& program) {
  auto& slot = tool_slot();
  std::lock_guard lock(slot.mutex);
  slot.tool = program.empty() ? std::filesystem::path(kConsentTool) : program;
}

}  // namespace pexora::platform
