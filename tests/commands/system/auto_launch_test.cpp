/*
 * Runs the auto launch commands against real files in a temporary configuration folder. Enabling
 * writes a desktop entry that starts the current executable minimized, and disabling removes it.
 * Reading looks for that entry and uses the flag in AppState only when the lookup itself is
 * impossible. The environment variables therefore have to be set before a command is called.
 */
#include "commands/system/auto_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "state/app_state.h"
#include "support/error_records.h"
#include "support/log_capture.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

constexpr std::string_view kCommandTarget = "pexora_lib::commands::system::tun";
constexpr std::string_view kEntryTarget = "pexora_lib::system::autostart::windows";

TEST(AutoLaunchTest, SetWritesTheEntryForThisProgramAndGetFindsIt) {
  TempDir dir("px-autolaunch");
  // Redirects the entry into the temporary folder, so the test neither sees nor changes the
  // autostart entries of the user running it.
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const auto entry = dir.path() / "autostart" / "Qelvolink.desktop";
  AppState state;
  test_support::LogCapture logs;

  EXPECT_FALSE(get_auto_launch(state));
  ASSERT_TRUE(set_auto_launch(true));
  ASSERT_TRUE(set_auto_launch(true)) << "a second call overwrites";
  const auto self = platform::current_executable();
  ASSERT_TRUE(self) << self.error();
  // The newlines on both sides pin the complete Exec line. The path is quoted, so a folder name
  // with a space stays one argument.
  EXPECT_NE(
      test_support::read_text(entry).find("\nExec=\"" + self->string() + "\" \"--minimized\"\n"),
      std::string::npos)
      << test_support::read_text(entry);
  EXPECT_TRUE(get_auto_launch(state));

  ASSERT_TRUE(set_auto_launch(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(get_auto_launch(state));
  ASSERT_TRUE(set_auto_launch(false)) << "nothing to remove is no failure";

  EXPECT_EQ(logs.messages(kCommandTarget),
            (std::vector<std::string>{"Setting auto launch: true", "Auto launch set to: true",
                                      "Setting auto launch: true", "Auto launch set to: true",
                                      "Setting auto launch: false", "Auto launch set to: false",
                                      "Setting auto launch: false", "Auto launch set to: false"}));
  EXPECT_EQ(logs.messages(kEntryTarget),
            (std::vector<std::string>{
                "Auto start enabled on Windows", "Auto start enabled on Windows",
                "Auto start disabled on Windows", "Auto start disabled on Windows"}));
  // The application configuration is never written.
  EXPECT_FALSE(state.auto_launch());
}

TEST(AutoLaunchTest, AnEntryThatCannotBeWrittenFailsOnlyTheEnabling) {
  TempDir dir("px-autolaunch");
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  // A regular file named "autostart" takes the place of the folder, so the entry cannot be created
  // inside it.
  std::ofstream(dir.path() / "autostart") << "a file where the folder belongs";
  AppState state;
  test_support::LogCapture logs;

  auto set = set_auto_launch(true);
  ASSERT_FALSE(set);
  const std::string reason = test_support::e3003_message(test_support::page_text(set.error()));
  EXPECT_TRUE(reason.starts_with("Failed to set registry: ")) << reason;
  EXPECT_FALSE(logs.contains("Auto launch set to: true"));
  // Disabling still succeeds, since there is no entry to remove.
  EXPECT_TRUE(set_auto_launch(false));
}

TEST(AutoLaunchTest, WhenTheEntryCannotBeLookedForGetAnswersTheConfiguredFlag) {
  // With both variables unset there is no folder to search, which differs from searching and
  // finding nothing. Only then does the configured flag decide the answer.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  AppState state;
  EXPECT_FALSE(get_auto_launch(state));
  state.app_config.auto_launch = true;
  EXPECT_TRUE(get_auto_launch(state));
}

}  // namespace
}  // namespace pexora::commands
