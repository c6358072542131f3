#include "platform/elevation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/consent_tool.h"
#include "support/temp_files.h"

namespace pexora::platform {
namespace {

// A consent tool in pkexec's place: records the command it was handed and
// ends with the status the test wrote.
class ScriptedConsent {
 public:
  ScriptedConsent() : tool_(dir_.path() / "pkexec") {}

  void ends_with(int status) {
    std::ofstream(tool_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file().string()
                         << "'\nexit " << status << "\n";
    ::chmod(tool_.c_str(), 0755);
  }
  std::string args() const { return test_support::read_text(args_file()); }
  // The consent tool with the script in pkexec's place.
  const ConsentTool& tool() const { return consent_; }

 private:
  std::filesystem::path args_file() const { return dir_.path() / "args"; }
  test_support::TempDir dir_{"elevation_test"};
  std::filesystem::path tool_;
  ConsentTool consent_{tool_};
};

TEST(Elevation, TheConsentToolRunsTheCommandAndItsStatusComesBack) {
  ScriptedConsent consent;
  consent.ends_with(0);
  ASSERT_EQ(consent.tool().run_elevated({"/opt/app/Trovadex-service", {"install", "a b"}}), 0);
  EXPECT_EQ(consent.args(), "/opt/app/Trovadex-service\ninstall\na b\n");
  consent.ends_with(3);
  EXPECT_EQ(consent.tool().run_elevated({"/opt/app/trovadex-sc", {"start", "Trovadex_service"}}),
            3);

  // pkexec's own statuses for a dismissed prompt and a refused user.
  for (int status : {126, 127}) {
    consent.ends_with(status);
    auto declined = consent.tool().run_elevated({"/opt/app/Trovadex-service", {"install"}});
    ASSERT_FALSE(declined);
    EXPECT_NE(declined.error().find("elevation request was cancelled"), std::string::npos);
    // The bare prompt reports the status itself: the caller judges it.
    EXPECT_EQ(consent.tool().request_prompt(), status);
  }
  consent.ends_with(0);
  EXPECT_EQ(consent.tool().request_prompt(), 0);
  EXPECT_EQ(consent.args(), "/bin/true\n");
}

TEST(Elevation, AToolThatCannotRunIsAFailedLaunch) {
  const ConsentTool missing("/nonexistent/pkexec");
  EXPECT_FALSE(missing.run_elevated({"/bin/true", {}}));
  EXPECT_FALSE(missing.request_prompt());
}

TEST(Elevation, RootIsTheAdministrator) {
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(is_administrator(), root);
  EXPECT_EQ(process_privilege_level(),
            root ? PrivilegeLevel::Elevated : PrivilegeLevel::NotPrivileged);
}

}  // namespace
}  // namespace pexora::platform
