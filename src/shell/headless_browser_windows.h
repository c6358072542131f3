// Browser windows without a display: each window is a record of what the
// commands asked of it (address, title, size, the scripts handed to it). The
// loopback bridge runs the browser commands on it, and the unit tests' fake
// shell adds its knobs for the shell's own failures.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/browser_windows.h"

namespace pexora::shell {

class HeadlessBrowserWindows final : public BrowserWindows {
 public:
  struct Window {
    BrowserWindowSpec spec;
    std::string url;
    bool visible = true;
    int focused = 0;
    std::vector<std::string> scripts;
  };

  std::expected<void, std::string> create(const BrowserWindowSpec& spec) override;
  bool exists(std::string_view label) const override;
  std::expected<bool, std::string> is_visible(std::string_view label) const override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> request_close(std::string_view label) override;
  std::expected<void, std::string> evaluate_script(std::string_view label,
                                                   std::string_view script) override;
  std::expected<std::string, std::string> current_url(std::string_view label) const override;

  // For tests: what a window holds now, and the shell's own failures.
  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> labels() const;
  // The user closes the window, or hides it, without the program knowing.
  void remove(std::string_view label);
  void set_visible(std::string_view label, bool visible);
  void set_url(std::string_view label, std::string url);
  // A non-empty text makes the next calls of that kind fail with it.
  void fail_create(std::string text);
  void fail_scripts(std::string text);
  void fail_url(std::string text);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::string create_error_;
  std::string script_error_;
  std::string url_error_;
};

}  // namespace pexora::shell
