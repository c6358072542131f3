// What of the Linux side needs no running service: the systemd unit and the
// choice of systemd, systemctl's report, the pid file and the install record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "linux/install_record.h"
#include "linux/paths.h"
#include "linux/proc.h"
#include "linux/systemd.h"
#include "support/temp_files.h"

namespace {

using namespace pexora::helper;
using namespace pexora::helper::linux_os;
using pexora::test_support::TempDir;

// A space, or a quote with a backslash, puts the whole path in double quotes, with inner quotes
// and backslashes escaped. Percent and dollar signs are doubled either way and do not cause
// quoting themselves: /opt/100%/x stays bare as /opt/100%%/x, while /opt/a b%$/x is quoted and
// becomes "/opt/a b%%$$/x".
TEST(HelperSystemd, QuotesExecStartOnlyWhereSystemdWouldSplitOrExpand) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/qelvolink/Trovadex-service", "/opt/qelvolink/Trovadex-service"},
      {"/opt/Q App/Trovadex-service", "\"/opt/Q App/Trovadex-service\""},
      {"/opt/a\"b\\c/x", "\"/opt/a\\\"b\\\\c/x\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/$HOME/x", "/opt/$$HOME/x"},
      {"/opt/a b%$/x", "\"/opt/a b%%$$/x\""},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(systemd_quote(path), quoted) << path;
}

TEST(HelperSystemd, UnitStartsTheHelperOnDemandWithoutArguments) {
  const std::string text =
      unit_text("Qelvolink TUN mode helper service", "/opt/Q App/Trovadex-service");
  // The whole text is compared, so an added, dropped or reordered directive fails here. The space
  // in the path also shows that ExecStart goes through the quoting.
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Qelvolink TUN mode helper service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/Q App/Trovadex-service\"\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=20\n");
  // Without an [Install] section, systemctl enable has nothing to link, so the unit is not hooked
  // into boot.
  EXPECT_EQ(text.find("[Install]"), std::string::npos);
}

TEST(HelperSystemd, SystemdIsUsedWhereItsRuntimeDirectoryIs) {
  TempDir root("helper-mode");
  // All paths lie below the temporary root, so the result does not depend on whether the host
  // itself runs systemd.
  const Paths paths = paths_below(root.path());
  EXPECT_EQ(control_mode(paths), ControlMode::Foreground);
  // A file of that name is not systemd.
  std::filesystem::create_directories(root.path() / "run/systemd");
  { std::ofstream(paths.systemd_dir) << ""; }
  EXPECT_EQ(control_mode(paths), ControlMode::Foreground);
  // The plain file has to go first, since create_directories cannot make a directory where a file
  // of that name exists.
  std::filesystem::remove(paths.systemd_dir);
  std::filesystem::create_directories(paths.systemd_dir);
  EXPECT_EQ(control_mode(paths), ControlMode::Systemd);
}

// LoadState outranks ActiveState: inactive means Stopped for a loaded unit, but no state at all
// for one that is not found. A failed unit counts as Stopped.
TEST(HelperSystemd, ReadsTheStateFromSystemctlShow) {
  using os::ServiceState;
  const std::pair<std::string, std::optional<ServiceState>> cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\n", ServiceState::Running},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\n", ServiceState::Stopped},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\n", ServiceState::Stopped},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\n", ServiceState::StartPending},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n",
       ServiceState::StopPending},
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", std::nullopt},
  };
  for (const auto& [text, state] : cases) EXPECT_EQ(parse_systemctl_show(text), state) << text;
}

TEST(HelperLinuxFiles, PidFileNamesAProcessByIdAndStartTime) {
  const ProcessId self = self_id();
  ASSERT_GT(self.start_time, 0u);
  EXPECT_TRUE(is_alive(self));
  // Writing and parsing must agree, or a service could not be recognised from its own pid file.
  auto parsed = parse_pid_file(pid_file_text(self));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pid, self.pid);
  EXPECT_EQ(parsed->start_time, self.start_time);
  // The same id with another start time is a reused id.
  EXPECT_FALSE(is_alive({self.pid, self.start_time + 1}));
  // Trailing junk after the number and a negative id are both rejected.
  EXPECT_FALSE(parse_pid_file("12x"));
  EXPECT_FALSE(parse_pid_file("-3 5"));
}

TEST(HelperLinuxFiles, InstallRecordKeepsTheRequestingUserAndTheBinary) {
  auto parsed = parse_record(record_text({1000, "/opt/q/Trovadex-service"}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user, 1000u);
  EXPECT_EQ(parsed->binary, "/opt/q/Trovadex-service");
  // Each bad record has a single fault, a uid with a trailing letter or a relative binary path,
  // and that alone voids the whole record.
  EXPECT_FALSE(parse_record("user_uid=10x\nbinary=/a\n"));
  EXPECT_FALSE(parse_record("user_uid=10\nbinary=relative\n"));

  ::setenv("PKEXEC_UID", "4242", 1);
  ::setenv("SUDO_UID", "77", 1);
  // With both variables set, PKEXEC_UID wins.
  EXPECT_EQ(requesting_user(), 4242u);
  ::setenv("PKEXEC_UID", "not a number", 1);
  // An unparsable PKEXEC_UID is passed over, not treated as an error, and SUDO_UID decides.
  EXPECT_EQ(requesting_user(), 77u);
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
  // With neither variable set, the process's real uid is the answer.
  EXPECT_EQ(requesting_user(), ::getuid());
}

}  // namespace
