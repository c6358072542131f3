// Shows a directory (or file) to the user in the desktop's file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pexora::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the viewer and returns without waiting for it; the failure text is
  // the operating system's reason when the viewer cannot be started. What the
  // viewer makes of the path is not looked at.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Shows an http or https address in the user's default browser, the same
  // way: the address is handed over as one argument.
  virtual std::expected<void, std::string> open_url(const std::string& url) {
    return open_path(std::filesystem::path(url));
  }
};

// The opener in force: the one set for testing, else the platform's own.
Opener& system_opener();

// Replaces the platform's opener (null restores it). The caller keeps the
// opener alive while it is set.
void set_opener_for_testing(Opener* opener);

}  // namespace pexora::platform
