// A process that saves settings and credentials is killed at random moments;
// every time, the files it leaves behind load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/known_folders.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/atomic_file.h"
#include "state/app_data.h"
#include "support/wait.h"
#include "support/temp_files.h"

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
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(PX_STORE_WRITER, PX_STORE_WRITER, root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (round == 0) {
      EXPECT_TRUE(pexora::test_support::eventually(
          [&] { return fs::exists(dir / "settings.yaml.bak") && fs::exists(state); }));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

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

// What a kill mid-write leaves (a temporary file of our own) is swept at the
// next start once it is old enough; nothing else in the folder is.
TEST(CrashSafety, StaleTemporariesOfOurWritesAreSwept) {
  const fs::path dir = pexora::test_support::make_temp_dir("px-sweep");
  fs::create_directories(dir / "sub.yaml.tmp-0123456789ab.d");
  const auto old_enough = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Entry {
    std::string name;
    bool old;
    bool swept;
  };
  const Entry entries[] = {
      {"settings.yaml.tmp-0123456789ab", true, true},
      {"runtime.yaml.tmp-ffffffffffff", true, true},
      {"settings.yaml.tmp-0123456789ab-2", true, false},  // not our name
      {"notes.tmp-0123456789AB", true, false},            // upper case: not ours
      {"settings.yaml.tmp-012345", true, false},
      {"settings.yaml", true, false},
      {"app.dat.tmp-abcdefabcdef", false, false},         // a write in flight
  };
  for (const Entry& e : entries) {
    ASSERT_TRUE(px::write_file_atomic(dir / e.name, "x"));
    if (e.old) fs::last_write_time(dir / e.name, old_enough);
  }
  EXPECT_EQ(px::sweep_stale_temporaries(dir), 2u);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.swept) << e.name;
  EXPECT_TRUE(fs::is_directory(dir / "sub.yaml.tmp-0123456789ab.d"));
  EXPECT_EQ(px::sweep_stale_temporaries(dir / "missing"), 0u);
  fs::remove_all(dir);
}

}  // namespace
