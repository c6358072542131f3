// An xdg-open of the test's own, alone on PATH while it lives, so that the
// desktop's own opener runs it: it appends the argument it is handed to a
// record, one a line, and ends with status 0.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::test_support {

class RecordingXdgOpen {
 public:
  RecordingXdgOpen() {
    {
      std::ofstream script(script_path());
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_path().string() << "'\n";
    }
    std::filesystem::permissions(script_path(), std::filesystem::perms::owner_all);
  }

  // What it was handed, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::istringstream lines(read_text(record_path()));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  // From now on it cannot be started: the system's "Permission denied".
  void refuse_to_start() {
    std::filesystem::permissions(
        script_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

 private:
  std::filesystem::path script_path() const { return bin_.path() / "xdg-open"; }
  std::filesystem::path record_path() const { return bin_.path() / "opened"; }

  TempDir bin_{"xdg-open-standin"};
  ScopedEnv path_{"PATH", bin_.path().string()};
};

}  // namespace pexora::test_support
