// Outside tools: the command line's quoting, output and exit codes, the
// time-out, and the elevation calls as far as wine runs them.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "check.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/service_tool.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

using namespace pexora::platform;

namespace {

std::filesystem::path self() {
  return current_executable().value_or(std::filesystem::path());
}

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Arguments the quoting must carry through unchanged, each with its quoted
// form.
const struct {
  const char* argument;
  const wchar_t* quoted;
} kQuoting[] = {
    {"plain", L"plain"},
    {"", L"\"\""},
    {"two words", L"\"two words\""},
    {"tab\there", L"\"tab\there\""},
    {"line\nfeed", L"\"line\nfeed\""},
    {"vertical\vtab", L"\"vertical\vtab\""},
    {"say \"hi\"", L"\"say \\\"hi\\\"\""},
    {"a\"b", L"\"a\\\"b\""},
    {"C:\\dir\\", L"C:\\dir\\"},
    {"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
    {"two\\\\\"quote", L"\"two\\\\\\\\\\\"quote\""},
    {"\\\\server\\share", L"\\\\server\\share"},
    {"end with \\\\", L"\"end with \\\\\\\\\""},
};

}  // namespace

WT_CASE(quoting_follows_the_command_line_rules) {
  for (const auto& c : kQuoting) {
    std::wstring line;
    windows::append_quoted_argument(line, windows::widen(c.argument));
    if (line != c.quoted) wintest::fail(__FILE__, __LINE__, std::string("quoted ") + c.argument);
  }
}

WT_CASE(arguments_reach_the_child_unchanged) {
  ToolCommand command{self(), {"--echo-args"}};
  for (const auto& c : kQuoting) command.args.push_back(c.argument);
  command.args.push_back("\xc3\xbcn\xc3\xaf \xe5\x90\x8d");  // beyond ASCII
  auto outcome = run_tool(command);
  REQUIRE(outcome.has_value());
  CHECK_EQ(outcome->exit_code, std::optional<int>(0));
  const std::vector<std::string> expected(command.args.begin() + 1, command.args.end());
  CHECK(split_nul(outcome->stdout_bytes) == expected);
}

WT_CASE(cmd_echo_sees_the_quoted_line) {
  auto outcome = run_tool(
      ToolCommand{windows::system_program(L"cmd.exe"), {"/c", "echo", "a b", "x\"y", "plain"}});
  REQUIRE(outcome.has_value());
  CHECK_EQ(outcome->exit_code, std::optional<int>(0));
  // echo prints its part of the line as it stands.
  CHECK_EQ(outcome->stdout_bytes, std::string("\"a b\" \"x\\\"y\" plain\r\n"));
}

WT_CASE(output_streams_and_exit_code_are_apart) {
  auto outcome = run_tool(ToolCommand{self(), {"--streams"}});
  REQUIRE(outcome.has_value());
  CHECK_EQ(outcome->exit_code, std::optional<int>(5));
  CHECK_EQ(outcome->stdout_bytes, std::string("to stdout"));
  CHECK_EQ(outcome->stderr_bytes, std::string("to stderr"));

  ToolOptions discard;
  discard.capture_output = false;
  auto quiet = run_tool(ToolCommand{self(), {"--streams"}}, discard);
  REQUIRE(quiet.has_value());
  CHECK_EQ(quiet->exit_code, std::optional<int>(5));
  CHECK(quiet->stdout_bytes.empty() && quiet->stderr_bytes.empty());
}

WT_CASE(a_tool_past_its_time_out_is_killed) {
  ToolOptions options;
  options.timeout = std::chrono::milliseconds(200);
  // The child never ends by itself: only the kill ends the run.
  auto outcome = run_tool(ToolCommand{self(), {"--hang"}}, options);
  REQUIRE(outcome.has_value());
  CHECK_EQ(outcome->exit_code, std::optional<int>());
}

WT_CASE(a_process_left_behind_does_not_hold_the_tool) {
  const std::string event_name = "trovadex-linger-" + std::to_string(current_process_id());
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, windows::widen(event_name).c_str());
  REQUIRE(release != nullptr);
  // The process left behind holds the output pipes until the event is set,
  // which happens only once the run is over.
  auto outcome = run_tool(ToolCommand{self(), {"--leave-behind", event_name}});
  ::SetEvent(release);
  ::CloseHandle(release);
  REQUIRE(outcome.has_value());
  CHECK_EQ(outcome->exit_code, std::optional<int>(0));
  CHECK_EQ(outcome->stdout_bytes, std::string("left one behind"));
}

WT_CASE(a_tool_that_cannot_start_gives_the_system_text) {
  auto missing = run_tool(ToolCommand{"C:\\no such folder\\tool.exe", {}});
  REQUIRE(!missing.has_value());
  CHECK_EQ(missing.error(), windows::error_text(ERROR_PATH_NOT_FOUND));
  // A relative name would be searched for: it is refused.
  auto relative = run_tool(ToolCommand{"cmd.exe", {"/c", "exit"}});
  REQUIRE(!relative.has_value());
  CHECK_EQ(relative.error(), windows::error_text(ERROR_BAD_PATHNAME));
}

WT_CASE(service_tools_come_from_the_system_directory) {
  const auto sc = service_tool_command("query", "Trovadex_service");
  CHECK(sc.program.is_absolute() && std::filesystem::exists(sc.program));
  CHECK_EQ(sc.program.filename().wstring(), std::wstring(L"sc.exe"));
  CHECK((sc.args == std::vector<std::string>{"query", "Trovadex_service"}));
  const auto cmd = elevated_service_tool_command("start", "Trovadex_service");
  CHECK(std::filesystem::exists(cmd.program));
  CHECK_EQ(cmd.program.filename().wstring(), std::wstring(L"cmd.exe"));
  CHECK((cmd.args == std::vector<std::string>{"/c", "sc", "start", "Trovadex_service"}));
  // sc answers for a service that is not there with a failure.
  auto query = run_tool(service_tool_command("query", "Trovadex_no_such_service"));
  REQUIRE(query.has_value());
  CHECK(query->exit_code.has_value() && *query->exit_code != 0);
}

WT_CASE(privilege_level_and_administrator_test_answer) {
  auto level = process_privilege_level();
  if (!level) wintest::fail(__FILE__, __LINE__, "privilege level: " + level.error().text);
  // Wine gives its processes a full token, and its net.exe ends with 0.
  if (wintest::under_wine()) {
    CHECK(level && *level == PrivilegeLevel::Elevated);
    CHECK(is_administrator());
  }
}

WT_CASE(elevated_launch_gives_the_exit_code) {
  // Windows would show its consent prompt; wine runs the program at once.
  if (!wintest::under_wine()) return;
  auto exit7 = run_elevated(ToolCommand{windows::system_program(L"cmd.exe"), {"/c", "exit", "7"}});
  CHECK(exit7 && *exit7 == 7);
  // An argument with a blank stays one argument.
  auto counted = run_elevated(ToolCommand{self(), {"--count-args", "a b", "c"}});
  CHECK(counted && *counted == 2);
  // A launch that fails is a failure with the system's text, not an exit code.
  auto missing = run_elevated(ToolCommand{"C:\\no such folder\\tool.exe", {}});
  CHECK(!missing && !missing.error().empty());
  auto prompt = request_elevation_prompt();
  if (!prompt) wintest::fail(__FILE__, __LINE__, "elevation prompt: " + prompt.error());
}
