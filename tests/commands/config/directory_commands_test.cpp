/*
 * Runs the directory commands through the command table and checks both their replies and which
 * directories reach the desktop opener. One fixture works on the real data directory of the test
 * environment with a recording opener, covering path reports, file detection and failures to find
 * a path. The other puts scripts named xdg-open on PATH to exercise the Linux opener itself: how
 * it starts the program, passes the path, reports an exit status and stops waiting. Environment
 * overrides are scoped to a test, but the application handle is process-wide and stays set once a
 * test installs it.
 */
#include "commands/config/directory_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "platform/linux/xdg_opener.h"
#include "platform/opener.h"
#include "px/utils/paths.h"
#include "shell/fake_shell.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "support/xdg_open_standin.h"

namespace pexora::commands {
namespace {

namespace fs = std::filesystem;
using app::Json;
using test_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Invokes the command's body directly, without a dispatcher, and returns its outcome. The table is
// static, so it is built on the first call and reused by later tests in the process.
app::Outcome call(std::string_view name) {
  static const app::CommandTable table = app::build_command_table();
  auto index = app::find_command(name);
  EXPECT_TRUE(index.has_value()) << name;
  app::CallEnv env{name, nullptr};
  return table.body(*index)(app::Payload(Json::object()), env);
}

// The error record the page receives for a failed call.
Json record_of(const app::Outcome& outcome) {
  EXPECT_FALSE(outcome.ok) << outcome.value.dump();
  // A failed outcome carries its record as a string of JSON, which needs a second parse. For
  // another kind of value the result is null, so the caller's comparisons fail rather than the
  // parse.
  if (!outcome.value.is_string()) return Json();
  return Json::parse(outcome.value.get<std::string>());
}

// The roaming folder is unknown: no absolute XDG_CONFIG_HOME or HOME.
struct NoRoamingFolder {
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv home{"HOME", "not/absolute"};
};

// Keeps the three files that the commands look for absent before and after each test, so no case
// sees another's files. The test paths must be set up before the data directory is asked for.
class DirectoryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    data_ = px::app_data_dir().value();
    fs::create_directories(data_);
    clear_config_files();
  }
  void TearDown() override { clear_config_files(); }
  void clear_config_files() {
    for (const char* name : {"runtime.yaml", "sub.yaml", "custom_rules.json"}) {
      // remove_all is needed because some cases create directories under these names; it also
      // accepts a name that is absent.
      fs::remove_all(data_ / name);
    }
  }

  // The desktop's own opener runs it.
  test_support::RecordingXdgOpen opener_;
  fs::path data_;
};

TEST_F(DirectoryCommandsTest, AppPathsShareOneDirectory) {
  auto reply = call("get_app_paths");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string dir = data_.string();
  EXPECT_EQ(
      reply.value.dump(),
      fmt::format(R"({{"configDir":"{0}","dataDir":"{0}","mihomoConfigDir":"{0}/mihomo"}})", dir));
  EXPECT_EQ(*px::config_dir(), data_);
}

TEST_F(DirectoryCommandsTest, PathsThatAreNotUtf8AreShownWithReplacements) {
  // The byte 0xFF cannot occur in UTF-8. The reply must carry U+FFFD, the bytes EF BF BD, in its
  // place.
  ScopedEnv xdg("XDG_CONFIG_HOME", (test_support::test_root() / "bad\xff").string());
  auto reply = call("get_app_paths");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["dataDir"],
            (test_support::test_root() / "bad\xEF\xBF\xBD" / "com.core.Trovadex").string());
}

TEST_F(DirectoryCommandsTest, ConfigInfoFollowsTheFilesPresent) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string active;  // a file name below the data directory, or "none"
    bool runtime, subscription, rules;
  };
  // The runtime file wins over the subscription when both exist, and custom rules alone leave no
  // active configuration. The last two rows show that a directory with the right name counts as
  // present.
  const Case cases[] = {
      {{}, {}, "none", false, false, false},
      {{"sub.yaml"}, {}, "sub.yaml", false, true, false},
      {{"sub.yaml", "runtime.yaml"}, {}, "runtime.yaml", true, true, false},
      {{"runtime.yaml", "custom_rules.json"}, {}, "runtime.yaml", true, false, true},
      {{}, {"custom_rules.json"}, "none", false, false, true},
      {{}, {"sub.yaml"}, "sub.yaml", false, true, false},
  };
  for (const Case& c : cases) {
    // The cases share one directory, so each must start without the files of the one before.
    clear_config_files();
    for (const auto& f : c.files) std::ofstream(data_ / f) << "x";
    for (const auto& d : c.dirs) fs::create_directory(data_ / d);
    const std::string active = c.active == "none" ? "none" : (data_ / c.active).string();
    auto reply = call("get_current_config_info");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // Booleans are formatted as true and false, which is also their JSON spelling, so the reply
    // can be compared as text.
    EXPECT_EQ(reply.value.dump(),
              fmt::format(R"({{"activeConfig":"{}","usingRuntime":{},"hasSubscription":{},)"
                          R"("hasCustomRules":{}}})",
                          active, c.runtime, c.subscription, c.rules))
        << fmt::format("files {} dirs {}", fmt::join(c.files, ","), fmt::join(c.dirs, ","));
  }
}

TEST_F(DirectoryCommandsTest, OpenCommandsShowTheirDirectoriesWithoutCreatingThem) {
  // Runs only if no earlier test in this process has installed a handle, so whether it is covered
  // depends on how the tests are launched.
  if (app::app_handle() == nullptr) {
    // Only a fresh process still has no handle.
    auto early = call("open_cache_dir");
    EXPECT_THAT(record_of(early)["message"].get<std::string>(),
                EndsWith(": Cannot get app data dir"));
    EXPECT_THAT(opener_.opened(), IsEmpty());
  }
  app::set_app_handle(std::make_shared<shell::FakeShell>());
  // Removed so that the check at the end can tell whether opening the log directory created it.
  fs::remove_all(data_ / "logs");

  for (const char* name : {"open_cache_dir", "open_log_dir", "open_config_dir"}) {
    auto reply = call(name);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    EXPECT_EQ(reply.value, Json(nullptr)) << name;
  }
  // The "cache" command opens the data directory, not the local cache.
  EXPECT_THAT(opener_.opened(),
              ElementsAre(data_.string(), (data_ / "logs").string(), px::config_dir()->string()));
  // Without this difference the comparison above could not tell the data directory from the cache
  // directory.
  EXPECT_NE(*px::cache_dir(), data_);
  EXPECT_FALSE(fs::exists(data_ / "logs"));
}

TEST_F(DirectoryCommandsTest, PathFailuresBecomeRuntimeErrors) {
  // Having a handle rules out the other cause of "Cannot get app data dir", so the failures below
  // come from the unknown path.
  app::set_app_handle(std::make_shared<shell::FakeShell>());
  NoRoamingFolder no_roaming;
  // Has to be read while the overrides are in force, since the lookup succeeds otherwise. Its
  // display text becomes the detail inside the E3003 message that the four commands share.
  const px::AppError lower = px::app_data_dir().error();
  ASSERT_EQ(lower.text(), "data_dir: unknown path");
  const std::string expected_message = px::AppError::e3003(lower.display()).message();

  for (const char* name :
       {"get_app_paths", "get_current_config_info", "open_log_dir", "open_config_dir"}) {
    Json record = record_of(call(name));
    EXPECT_EQ(record["code"], "E3003") << name;
    EXPECT_EQ(record["category"], "runtime") << name;
    EXPECT_EQ(record["message"], expected_message) << name;
  }
  // This command replaces the lower error with a fixed text of its own, so it is checked apart
  // from the others.
  Json cache = record_of(call("open_cache_dir"));
  EXPECT_EQ(cache["code"], "E3003");
  EXPECT_EQ(cache["message"], px::AppError::e3003("Cannot get app data dir").message());
  EXPECT_THAT(opener_.opened(), IsEmpty());
}

TEST_F(DirectoryCommandsTest, OpenerFailureIsReported) {
  // The path is valid here, so the failure comes from starting the opener, and its text is
  // appended to the command's own prefix.
  opener_.refuse_to_start();
  Json record = record_of(call("open_log_dir"));
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["message"],
            px::AppError::e3003("Failed to open directory: Permission denied").message());
}

class LinuxOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    bin_ =
        test_support::test_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(bin_);
    fs::create_directories(bin_);
  }
  void TearDown() override { fs::remove_all(bin_); }
  // A stand-in xdg-open running the shell lines given.
  void write_opener(const std::string& lines) {
    {
      // The inner scope closes the script before it is used. Until then its text may still be
      // buffered, and Linux refuses to execute a file that is open for writing.
      std::ofstream script(bin_ / "xdg-open", std::ios::trunc);
      script << "#!/bin/sh\n" << lines << "\n";
    }
    // A new file has no execute permission, and without it the script could not be started.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }

  fs::path bin_;
};

TEST_F(LinuxOpenerTest, MissingXdgOpenIsASpawnFailure) {
  // The directory is empty and is the whole of PATH, so the lookup finds no program at all.
  ScopedEnv path("PATH", bin_.string());
  auto opened = platform::system_opener().open_path(test_support::test_root());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "No such file or directory");

  Json record = record_of(call("open_config_dir"));
  EXPECT_EQ(record["message"],
            px::AppError::e3003("Failed to open directory: No such file or directory").message());
}

TEST_F(LinuxOpenerTest, PathIsOneArgumentThatNoShellSees) {
  // A stand-in xdg-open that records its arguments.
  const fs::path out = bin_ / "args";
  {
    std::ofstream script(bin_ / "xdg-open");
    // The script sets its own PATH because the inherited one names only the test directory, where
    // mv is not found. It records the argument count and the first argument, then renames the
    // finished file, so the wait below cannot see it half written.
    script << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
           << "printf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp'\n"
           << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  // A shell would split this name at the spaces and the semicolon and run the substitution. A
  // count of 1 and the unchanged text show that it was passed as a single argument.
  const fs::path target = bin_ / "dir with spaces; $(touch pwned) 'q'";
  ScopedEnv path("PATH", bin_.string());

  ASSERT_TRUE(platform::system_opener().open_path(target).has_value());
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(test_support::read_text(out), "1\n" + target.string() + "\n");
  EXPECT_FALSE(fs::exists(bin_ / "pwned"));
}

TEST_F(LinuxOpenerTest, AFailureTheOpenerReportsIsTheCommandsFailure) {
  ScopedEnv path("PATH", bin_.string());
  struct Case {
    const char* script;
    std::optional<std::string> failure;
  };
  // No failure text means that the command must succeed. The last script ends itself with SIGTERM,
  // signal 15, which is reported differently from an exit status.
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"exit 2", "xdg-open exited with status 2"},
      {"kill -TERM $$", "xdg-open was ended by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Overwrites the script of the previous case, and PATH already points at its directory.
    write_opener(c.script);
    auto reply = call("open_config_dir");
    if (!c.failure) {
      EXPECT_TRUE(reply.ok) << reply.value.dump();
      continue;
    }
    EXPECT_EQ(record_of(reply)["message"],
              px::AppError::e3003("Failed to open directory: " + *c.failure).message());
  }
}

TEST_F(LinuxOpenerTest, AnOpenerStillBusyAtTheBoundHasOpened) {
  ScopedEnv path("PATH", bin_.string());
  const fs::path pid_file = bin_ / "pid";
  // exec replaces the shell with sleep under the same process id, so the id written to the file is
  // the one to kill at the end.
  write_opener("PATH=/usr/bin:/bin\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" +
               pid_file.string() + ".tmp' '" + pid_file.string() + "'\nexec sleep 60");
  // A bound of 100 ms is far shorter than the 60-second sleep, so the opener is certain to be
  // still running when it expires.
  platform::XdgOpener opener(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(opener.open_path(bin_).has_value());
  // Ten seconds leaves room for a slow machine but is well below 60, so passing proves that the
  // call did not wait for the program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The call can return before the script has written its id, so the file is awaited. Stopping
  // here on failure avoids reading a file that is not there.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(pid_file); }));
  ::kill(std::stoi(test_support::read_text(pid_file)), SIGKILL);
}

}  // namespace
}  // namespace pexora::commands
