/*
 * Checks how the service control picks its commands, judges their results and words its failures,
 * without touching a real service manager. The control reaches the machine through a System
 * interface; here that is a scripted one which records the commands it is asked to run and answers
 * from fields of the fixture. The privilege level chooses the path: an elevated process runs tools
 * directly, an unprivileged one goes through the consent prompt. The fields are read at call time,
 * so a test can change them between two calls on the same control.
 */
#include "service/control.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/temp_files.h"

namespace pexora::service {
namespace {

using platform::PrivilegeLevel;
using platform::PrivilegeQueryError;
using platform::ToolCommand;
using platform::ToolOptions;
using platform::ToolOutcome;

// The system as the service control sees it: scripted tool runs, a chosen
// privilege level and consent prompt, a program folder of the test's own.
class ServiceControlTest : public ::testing::Test {
 protected:
  class ScriptedSystem final : public ServiceControl::System {
   public:
    explicit ScriptedSystem(ServiceControlTest& test) : t_(test) {}
    std::expected<ToolOutcome, std::string> run_tool(const ToolCommand& c,
                                                     const ToolOptions& o) override {
      // Recorded before the script answers, so a run that fails to launch still shows up in runs,
      // with its options at the same index.
      t_.runs.push_back(c);
      t_.options.push_back(o);
      return t_.tool(c);
    }
    ToolCommand service_tool_command(std::string_view verb, std::string_view service) override {
      return ToolCommand{"/sys/sc", {std::string(verb), std::string(service)}};
    }
    // Differs from the direct command in program and arguments, so a test can tell from the
    // recorded arguments which of the two builders was used.
    ToolCommand elevated_service_tool_command(std::string_view verb,
                                              std::string_view service) override {
      return ToolCommand{"/sys/cmd", {"/c", "sc", std::string(verb), std::string(service)}};
    }
    std::expected<PrivilegeLevel, PrivilegeQueryError> privilege_level() override {
      if (t_.level_error) return std::unexpected(*t_.level_error);
      return t_.level;
    }
    std::expected<int, std::string> run_elevated(const ToolCommand& c) override {
      t_.elevated.push_back(c);
      return t_.consent(c);
    }
    std::optional<std::filesystem::path> program_directory() override {
      return std::optional(t_.dir.path());
    }

   private:
    ServiceControlTest& t_;
  };

  void place_helper(const std::filesystem::path& where) {
    // The sidecar folder does not exist until this creates it, and opening the stream would fail
    // quietly without it. The temporary stream closes at the end of its statement, so the file is
    // complete on return.
    std::filesystem::create_directories(where.parent_path());
    std::ofstream(where) << "helper";
  }
  std::filesystem::path helper() const { return dir.path() / "Trovadex-service"; }

  test_support::TempDir dir{"service_control_test"};
  PrivilegeLevel level = PrivilegeLevel::Elevated;
  std::optional<PrivilegeQueryError> level_error;
  // By default both scripts report success with status 0, so a test that sets nothing sees the
  // elevated path succeed.
  std::function<std::expected<ToolOutcome, std::string>(const ToolCommand&)> tool =
      [](const ToolCommand&) { return ToolOutcome{0, "", ""}; };
  std::function<std::expected<int, std::string>(const ToolCommand&)> consent =
      [](const ToolCommand&) { return 0; };
  std::vector<ToolCommand> runs;
  std::vector<ToolOptions> options;
  std::vector<ToolCommand> elevated;
  // Must come before the control, which is built from it, and after the fields it reads: members
  // are destroyed in reverse order, so the control goes first.
  ScriptedSystem system{*this};
  ServiceControl control{system};
};

TEST_F(ServiceControlTest, QueryReadsTheToolsReport) {
  struct Case {
    std::expected<ToolOutcome, std::string> outcome;
    ServiceStatus status;
  };
  // The exit status is judged before the text: RUNNING with no exit code still gives NotInstalled,
  // as do 1060 and a tool that could not be started. With status 0 the state word decides, and
  // text without a known state counts as Stopped, as does STOP_PENDING.
  const Case cases[] = {
      {ToolOutcome{0, "STATE : 4  RUNNING", ""}, ServiceStatus::Running},
      {ToolOutcome{0, "STATE : 1  STOPPED", ""}, ServiceStatus::Stopped},
      {ToolOutcome{0, "STATE : 3  STOP_PENDING", ""}, ServiceStatus::Stopped},
      {ToolOutcome{0, "STATE : 2  START_PENDING", ""}, ServiceStatus::Starting},
      {ToolOutcome{0, "something else", ""}, ServiceStatus::Stopped},
      {ToolOutcome{1060, "[SC] OpenService FAILED 1060:", ""}, ServiceStatus::NotInstalled},
      {ToolOutcome{std::nullopt, "STATE : 4  RUNNING", ""}, ServiceStatus::NotInstalled},
      {std::unexpected(std::string("No such file or directory")), ServiceStatus::NotInstalled},
  };
  for (const Case& c : cases) {
    // Captures the loop's case by reference, so this script must not be called after the loop; the
    // checks that follow only read what was recorded.
    tool = [&](const ToolCommand&) { return c.outcome; };
    EXPECT_EQ(control.query_status(), c.status);
  }
  EXPECT_EQ(runs.back().args, (std::vector<std::string>{"query", "Trovadex_service"}));
  // The query alone is not asked to run without a console window.
  EXPECT_FALSE(options.back().windowless);
  EXPECT_EQ(service_status_reply(ServiceStatus::NotInstalled).dump(),
            R"({"installed":false,"running":false,"status":"NotInstalled"})");
  EXPECT_EQ(service_status_reply(ServiceStatus::Running).dump(),
            R"({"installed":true,"running":true,"status":"Running"})");
}

TEST_F(ServiceControlTest, StartAndStopWhileElevated) {
  struct Case {
    ToolOutcome outcome;
    std::expected<void, std::string> start;
    std::expected<void, std::string> stop;
  };
  // Both verbs get the same outcome, so the 1056 and 1062 rows show that a code forgiven for one
  // is a failure for the other. The message is the output, a space, then the error text,
  // untrimmed: with empty output two spaces follow the colon.
  const Case cases[] = {
      {ToolOutcome{0, "", ""}, {}, {}},
      // Already running (start) and not started (stop) count as done.
      {ToolOutcome{1056, "[SC] StartService FAILED 1056:\n", ""}, {},
       std::unexpected("Failed to stop service: [SC] StartService FAILED 1056:\n ")},
      {ToolOutcome{1062, "", "[SC] ControlService FAILED 1062:"},
       std::unexpected("Failed to start service:  [SC] ControlService FAILED 1062:"), {}},
      {ToolOutcome{5, "out", "err"}, std::unexpected("Failed to start service: out err"),
       std::unexpected("Failed to stop service: out err")},
  };
  for (const Case& c : cases) {
    tool = [&](const ToolCommand&) { return c.outcome; };
    EXPECT_EQ(control.start(), c.start);
    EXPECT_EQ(runs.back().args, (std::vector<std::string>{"start", "Trovadex_service"}));
    EXPECT_EQ(control.stop(), c.stop);
    EXPECT_EQ(runs.back().args, (std::vector<std::string>{"stop", "Trovadex_service"}));
    EXPECT_TRUE(options.back().windowless);
  }
  // Here the tool never ran, so the reason comes from the launch error; the two verbs word it
  // differently, and both texts are pinned.
  tool = [](const ToolCommand&) { return std::unexpected(std::string("Permission denied")); };
  EXPECT_EQ(control.start(), std::unexpected("Failed to execute sc start: Permission denied"));
  EXPECT_EQ(control.stop(), std::unexpected("Failed to stop service: Permission denied"));
  EXPECT_TRUE(elevated.empty());
}

TEST_F(ServiceControlTest, StartAndStopWithoutRightsGoThroughTheConsentPrompt) {
  level = PrivilegeLevel::NotPrivileged;
  consent = [](const ToolCommand&) { return 1; };  // whatever the tool's own status
  EXPECT_TRUE(control.start());
  EXPECT_TRUE(control.stop());
  // Fatal, because the next check indexes the vector; the count also shows one prompt per call.
  ASSERT_EQ(elevated.size(), 2u);
  EXPECT_EQ(elevated[0].args, (std::vector<std::string>{"/c", "sc", "start", "Trovadex_service"}));
  EXPECT_TRUE(runs.empty());

  // A declined prompt started and stopped nothing, and says so.
  consent = [](const ToolCommand&) {
    return std::unexpected(std::string("elevation request was cancelled"));
  };
  EXPECT_EQ(control.start(),
            std::unexpected("Failed to run elevated sc start: elevation request was cancelled"));
  EXPECT_EQ(control.stop(),
            std::unexpected("Failed to run elevated sc stop: elevation request was cancelled"));

  // The consent script still declines here, yet the token message comes back: the level is asked
  // before any prompt, and the failed step picks the prefix.
  level_error = PrivilegeQueryError{PrivilegeQueryError::Step::OpenToken, "Access is denied."};
  EXPECT_EQ(control.start(), std::unexpected("Failed to get process token: Access is denied."));
  level_error = PrivilegeQueryError{PrivilegeQueryError::Step::QueryLevel, "bad"};
  EXPECT_EQ(control.stop(), std::unexpected("Failed to get privilege level: bad"));
}

TEST_F(ServiceControlTest, TheHelperIsFoundBesideTheProgramOrInItsSidecarFolder) {
  EXPECT_EQ(control.find_executable(), std::nullopt);
  level_error = PrivilegeQueryError{};  // looked for before any elevation test
  EXPECT_EQ(control.install(), std::unexpected("Service executable not found"));
  // The sidecar copy is placed first and found alone; once a second copy lies beside the program,
  // that one wins, which fixes the search order.
  place_helper(dir.path() / "sidecar" / "Trovadex-service");
  EXPECT_EQ(control.find_executable(), dir.path() / "sidecar" / "Trovadex-service");
  place_helper(helper());
  EXPECT_EQ(control.find_executable(), helper());
}

TEST_F(ServiceControlTest, InstallAndUninstallRunTheHelpersVerbs) {
  test_support::LogCapture logs;
  place_helper(helper());
  EXPECT_TRUE(control.install());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, helper());
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"install"}));
  EXPECT_FALSE(options[0].capture_output);
  EXPECT_TRUE(logs.contains("Installing service from: \"" + helper().string() + "\""));
  EXPECT_TRUE(logs.contains("Current privilege level: Elevated"));

  tool = [](const ToolCommand&) { return ToolOutcome{1, "", ""}; };
  EXPECT_EQ(control.install(),
            std::unexpected("Failed to install service with exit code: Some(1)"));
  EXPECT_EQ(control.uninstall(),
            std::unexpected("Failed to uninstall service with exit code: Some(1)"));
  EXPECT_EQ(runs.back().args, (std::vector<std::string>{"uninstall"}));
  tool = [](const ToolCommand&) { return std::unexpected(std::string("Exec format error")); };
  EXPECT_EQ(control.install(), std::unexpected("Failed to run installer: Exec format error"));
  EXPECT_EQ(control.uninstall(), std::unexpected("Failed to run uninstaller: Exec format error"));

  level = PrivilegeLevel::NotPrivileged;
  // Unlike start and stop, where a status of 1 from the prompt still passed, install looks at the
  // elevated helper's status, so -1 is a failure.
  consent = [](const ToolCommand&) { return -1; };
  EXPECT_EQ(control.install(),
            std::unexpected("Failed to install service with exit code: Some(-1)"));
  EXPECT_EQ(elevated.back().program, helper());
  consent = [](const ToolCommand&) {
    return std::unexpected(std::string("elevation request was cancelled"));
  };
  EXPECT_EQ(control.install(),
            std::unexpected("Failed to run elevated installer: elevation request was cancelled"));
  EXPECT_EQ(control.uninstall(),
            std::unexpected("Failed to run elevated uninstaller: elevation request was cancelled"));
}

}  // namespace
}  // namespace pexora::service
