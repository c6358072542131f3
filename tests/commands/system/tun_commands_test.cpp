/*
 * Checks that switching TUN mode on asks for administrator rights when they are missing, and that
 * the record is set only if they are granted. The elevation object stands in for the system: it
 * answers the administrator question from a flag and runs the real consent tool on a small shell
 * script. Switching off takes no elevation object and reports how long it took. The tests share
 * the process-wide TUN manager, so they set the record before they act.
 */
#include "commands/system/tun_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/linux/consent_tool.h"
#include "support/temp_files.h"
#include "system/tun_state.h"

namespace pexora::commands {
namespace {

// The administrator test as the test sets it; the prompt through the
// consent tool with a script in pkexec's place that ends with the status the
// test chose, or a tool that cannot be started.
class ScriptedElevation final : public TunElevation {
 public:
  // Without a status the path leads into a folder that is never created, so starting the tool
  // fails instead of ending with a status.
  ScriptedElevation(bool administrator, std::optional<int> prompt_status)
      : administrator_(administrator),
        tool_(prompt_status ? dir_.path() / "pkexec" : dir_.path() / "missing" / "pkexec") {
    if (prompt_status) {
      // The temporary stream closes at the end of this statement; Linux refuses to execute a file
      // that is still open for writing.
      std::ofstream(tool_) << "#!/bin/sh\nexit " << *prompt_status << "\n";
      ::chmod(tool_.c_str(), 0755);
    }
  }
  bool is_administrator() override { return administrator_; }
  std::expected<int, std::string> request_prompt() override {
    ++prompts;
    return platform::ConsentTool(tool_).request_prompt();
  }

  // Counted before the tool starts, so a prompt that cannot be started still counts as one.
  int prompts = 0;

 private:
  bool administrator_;
  // Must stay declared before tool_, whose initialiser reads this folder's path; members are
  // initialised in declaration order.
  test_support::TempDir dir_{"tun_elevation"};
  std::filesystem::path tool_;
};

TEST(TunRecordCommands, EnableAsksForRightsOnlyWithoutThemAndKeepsTheRecordOnFailure) {
  struct Case {
    const char* name;
    bool administrator;
    std::optional<int> prompt_status;  // none: the prompt cannot be started
    int prompts;
    bool fails;
  };
  // The elevated case carries status 1, which would be a failure if the prompt ran, so its success
  // also shows that the prompt was skipped.
  const Case cases[] = {
      {"already elevated", true, 1, 0, false},     {"prompt accepted", false, 0, 1, false},
      {"prompt dismissed", false, 126, 1, true},   {"not authorised", false, 127, 1, true},
      {"no prompt", false, std::nullopt, 1, true},
  };
  for (const Case& c : cases) {
    // Both starting values are needed: from true a refusal must not clear the record, from false
    // it must not set it.
    for (const bool before : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << ", the record " << before << " before");
      system::tun_manager().set_enabled(before);
      ScriptedElevation elevation(c.administrator, c.prompt_status);
      auto enabled = enable_tun_mode_with(elevation);
      EXPECT_EQ(elevation.prompts, c.prompts);
      if (!c.fails) {
        EXPECT_TRUE(enabled.has_value()) << enabled.error().text();
        EXPECT_TRUE(system::tun_manager().state().enabled);
      } else {
        // The display text of the permission error the refusal is.
        ASSERT_FALSE(enabled.has_value());
        EXPECT_EQ(enabled.error().code(), px::ErrorCode::E3003);
        EXPECT_EQ(enabled.error().text(), "权限被拒绝");
        EXPECT_EQ(system::tun_manager().state().enabled, before);
      }
    }
  }
  // The last round refuses with the record on and so leaves it on; the manager outlives this test.
  system::tun_manager().set_enabled(false);
}

TEST(TunRecordCommands, DisableReportsItsDurationAndClearsTheRecord) {
  system::tun_manager().set_enabled(true);
  app::Json took = disable_tun_mode();
  EXPECT_FALSE(system::tun_manager().state().enabled);
  ASSERT_TRUE(took.is_object());
  EXPECT_EQ(took.size(), 2u);
  EXPECT_TRUE(took["secs"].is_number_unsigned());
  EXPECT_LT(took["nanos"].get<std::uint64_t>(), 1'000'000'000u);
}

}  // namespace
}  // namespace pexora::commands
