// The system's service tool and the helper executable, run as outside
// programs: Windows "sc" (sc.exe in the system directory) and "cmd"; Linux
// the "sc"-speaking tool installed beside the program (systemd where it
// runs, else the helper's own foreground mode). What their output and exit
// codes mean is judged above this.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::platform {

// A program with its arguments, each one argument (never through a shell).
struct ToolCommand {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // without the program name
};

struct ToolOptions {
  bool windowless = true;       // Windows: CREATE_NO_WINDOW
  bool capture_output = true;   // false: the output is thrown away
  // A tool still running then is killed; the limit only ends a hang.
  std::chrono::milliseconds timeout{120'000};
};

struct ToolOutcome {
  std::optional<int> exit_code;  // none when it did not end normally
  std::string stdout_bytes;      // empty unless captured
  std::string stderr_bytes;
};

// Runs the command to its end. The failure is the system's text when the
// program cannot be started or waited for.
std::expected<ToolOutcome, std::string> run_tool(const ToolCommand& command,
                                                 const ToolOptions& options = {});

// The service tool with a verb ("query", "start", "stop") and the service
// name: Windows "sc <verb> <service>", Linux the stand-in beside the program.
ToolCommand service_tool_command(std::string_view verb, std::string_view service);

// The same verb in the form an elevated launch runs it: Windows
// "cmd /c sc <verb> <service>", Linux the tool itself.
ToolCommand elevated_service_tool_command(std::string_view verb, std::string_view service);

}  // namespace pexora::platform
