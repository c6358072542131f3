// What the in-app browser needs of the shell: separate web-view windows
// addressed by label, each with a web view of its own that has no channel to
// the program's commands. The GTK shell shows real windows; the loopback
// bridge and the test fake keep records of pretend ones, so the browser
// commands run the same way with or without a display.
//
// Every call may come from any thread; the shell carries it out where its
// windows live and waits for the outcome.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pexora::shell {

struct BrowserWindowSpec {
  std::string label;
  std::string url;  // loaded at once
  std::string title;
  double width = 0;  // inner size, logical pixels
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  // The window is centred on the screen.
};

class BrowserWindows {
 public:
  virtual ~BrowserWindows() = default;

  // Builds and shows the window; the error is the shell's text.
  virtual std::expected<void, std::string> create(const BrowserWindowSpec& spec) = 0;
  virtual bool exists(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) const = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  // The close request a click on the window's close button makes.
  virtual std::expected<void, std::string> request_close(std::string_view label) = 0;
  // Hands the script to the page without waiting for it to run.
  virtual std::expected<void, std::string> evaluate_script(std::string_view label,
                                                           std::string_view script) = 0;
  // The address the web view shows now.
  virtual std::expected<std::string, std::string> current_url(std::string_view label) const = 0;
};

}  // namespace pexora::shell
