// A process that saves settings and credentials is killed at random moments;
// every time, the files it leaves behind load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/known_folders.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/atomic_file.h"
#include "state/app_data.h"
#include "support/child_process.h"
#include "support/temp_files.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

TEST(CrashSafety, FilesSurviveAKillAtAnyMoment) {
  const fs::path root = pexora::test_support::make_temp_dir("px-crash");
  // The same directories as the writer's (which runs without an application handle).
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  fs::path dir = root / "config" / "com.core.Trovadex";
  fs::path state =
      pexora::state::app_data_file_path_in(pexora::platform::system_known_folders(), false);
  px::config::settings::SettingsManager reader(dir / "settings.yaml", dir / "settings.yaml.bak");
  std::mt19937 random(20261215);
  // The writer needs some time to start (more under sanitizers); the first
  // round waits until both files exist, so every later kill finds files to
  // check, then kills land at random moments of the writing loop.
  std::uniform_int_distribution<int> delay_us(5'000, 250'000);
  int checked_state = 0;
  for (int round = 0; round < 40; ++round) {
    pexora::test_support::ChildProcess writer({.argv = {PX_STORE_WRITER, root.string()}});
    ASSERT_TRUE(writer.started());
    if (round == 0) {
      EXPECT_TRUE(pexora::test_support::eventually(
          [&] { return fs::exists(dir / "settings.yaml.bak") && fs::exists(state); }));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }
    const auto status = writer.stop(SIGKILL);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the writer stopped by itself: " << *status;

    SCOPED_TRACE("round " + std::to_string(round));
    if (fs::exists(dir / "settings.yaml")) {
      auto main = reader.read_settings_file(dir / "settings.yaml");
      EXPECT_TRUE(main.has_value()) << main.error().display();
    }
    if (fs::exists(dir / "settings.yaml.bak")) {
      auto backup = reader.read_settings_file(dir / "settings.yaml.bak");
      EXPECT_TRUE(backup.has_value()) << backup.error().display();
    }
    if (fs::exists(state)) {
      auto bytes = px::read_file(state, 16 << 20);
      ASSERT_TRUE(bytes.has_value());
      auto data = pexora::state::parse_app_data_file(*bytes);
      EXPECT_TRUE(data.has_value()) << data.error().display();
      ++checked_state;
    }
  }
  EXPECT_GT(checked_state, 0);
  fs::remove_all(root);
}

}  // namespace
