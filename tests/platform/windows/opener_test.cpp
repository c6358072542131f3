// The shell's opener: what ShellExecuteW reports reaches the caller. Only a
// path that cannot be shown is tried, so no viewer starts.
#include <windows.h>

#include <filesystem>
#include <string>

#include "check.h"
#include "platform/opener.h"

using namespace pexora::platform;

WT_CASE(opener_reports_the_shells_error_code) {
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "trovadex-no-such-folder" / "inside";
  auto opened = system_opener().open_path(missing);
  REQUIRE(!opened.has_value());
  const std::string prefix = "ShellExecute error code ";
  REQUIRE(opened.error().starts_with(prefix));
  const int code = std::stoi(opened.error().substr(prefix.size()));
  CHECK(code >= 0 && code <= 32);
}
