// Start with the session: a string value under the user's Run key, through
// reg.exe with no window.
#include "platform/autostart.h"

#include "platform/service_tool.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace pexora::platform {
namespace {

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Output is not captured, so callers learn only the exit code. An error here means reg.exe could
// not be run or waited for, not that it turned the request down.
std::expected<ToolOutcome, std::string> run_reg(std::vector<std::string> args) {
  ToolOptions options;
  options.windowless = true;
  options.capture_output = false;
  return run_tool(ToolCommand{windows::system_program(L"reg.exe"), std::move(args)}, options);
}

}  // namespace

std::expected<bool, std::string> autostart_entry_exists(std::string_view name) {
  auto outcome = run_reg({"query", kRunKey, "/v", std::string(name)});
  if (!outcome) return std::unexpected(outcome.error());
  // An outcome without an exit code, as when the tool was ended at its time-out, compares unequal
  // to 0 and so counts as no entry.
  return outcome->exit_code == 0;
}

std::expected<void, AutostartFailure> write_autostart_entry(std::string_view name,
                                                            const std::filesystem::path& program,
                                                            const std::vector<std::string>& args) {
  // A path holds no double quote, so the quotes keep one with blanks whole.
  std::string data = "\"";
  data += windows::narrow(program.native());
  data += '"';
  for (const auto& arg : args) {
    data += ' ';
    data += arg;
  }
  // /f replaces an existing value without asking, so a repeated call updates the entry.
  auto outcome =
      run_reg({"add", kRunKey, "/v", std::string(name), "/t", "REG_SZ", "/d", data, "/f"});
  if (!outcome) {
    return std::unexpected(AutostartFailure{AutostartFailure::Kind::CannotRun, outcome.error()});
  }
  // A missing exit code lands here too. The text stays empty because run_reg captures no output to
  // quote.
  if (outcome->exit_code != 0) {
    return std::unexpected(AutostartFailure{AutostartFailure::Kind::Refused, {}});
  }
  return {};
}

// The outcome is dropped, so callers cannot tell a removed entry from one that was never there.
void remove_autostart_entry(std::string_view name) {
  (void)run_reg({"delete", kRunKey, "/v", std::string(name), "/f"});
}

}  // namespace pexora::platform
