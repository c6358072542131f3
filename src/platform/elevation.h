// Administrator rights: what the running program has, and launches that ask
// the user for more. Windows: the process token and the shell's "runas"
// verb; Linux: the effective user id and pkexec. Messages stay above this.
#pragma once

#include <expected>
#include <string>

#include "platform/service_tool.h"

namespace pexora::platform {

enum class PrivilegeLevel { NotPrivileged, Elevated, HighIntegrityAdmin };

struct PrivilegeQueryError {
  enum class Step { OpenToken, QueryLevel };
  Step step = Step::OpenToken;
  std::string text;  // the system's error text
};

// The process's own level: Windows by its token (full elevation type, else
// a high integrity level with membership of the Administrators group);
// Linux Elevated exactly when the effective user id is 0.
std::expected<PrivilegeLevel, PrivilegeQueryError> process_privilege_level();

// Runs the command with administrator rights after the system's consent
// prompt (Windows: ShellExecuteEx "runas", window hidden; Linux: pkexec) and
// waits for it without limit. Its exit code (-1 when it cannot be read), or
// the failure text when the launch failed; a declined or refused prompt is
// such a failure, and its text says "elevation request was cancelled".
std::expected<int, std::string> run_elevated(const ToolCommand& command);

// The administrator test of the TUN commands: Windows "net session" ends
// with 0; Linux the effective user id is 0. False also when the test cannot
// be run.
bool is_administrator();

// Shows the consent prompt for a command that does nothing else (Windows a
// hidden PowerShell Start-Process -Verb RunAs of "cmd /c echo elevated";
// Linux pkexec of /bin/true) and waits for it. Its exit code, or the
// system's text when it cannot be started. The program keeps its own rights.
std::expected<int, std::string> request_elevation_prompt();

}  // namespace pexora::platform
