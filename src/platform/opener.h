// Shows a directory (or file) to the user in the desktop's file manager, and
// a web address in the user's default browser.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace pexora::platform {

// How long an opener waits for the viewer's own report. A viewer still busy
// after it has not failed so far and is taken to show what it was given (a
// generic opener may run the browser itself and wait for it to close).
inline constexpr std::chrono::milliseconds kOpenerReportWait{5000};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the path to the viewer as one argument and waits, within the
  // opener's bound, for its outcome. The failure text is the operating
  // system's reason when the viewer cannot be started, or what the viewer
  // reported (its exit status, the shell's error code).
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Shows an http or https address in the user's default browser, the same
  // way: the address is handed over as one argument.
  virtual std::expected<void, std::string> open_url(const std::string& url) {
    return open_path(std::filesystem::path(url));
  }
};

// The platform's own opener.
Opener& system_opener();

}  // namespace pexora::platform
