// What the program needs of the desktop shell that carries the front end:
// windows by label, the invoke bridge, events to the main window and the
// event loop. The GTK desktop shell, the loopback bridge and the in-process
// fake for tests implement it; command bodies never know which one runs.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/browser_windows.h"

namespace pexora::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kMainWindow = "main";

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the main window's page. Events go to no other window.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Window control by label; false when no such window exists or the request
  // failed.
  virtual bool window_exists(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool is_window_visible(std::string_view label) const = 0;
  // False when the window is not minimised or the shell cannot tell.
  virtual bool is_window_minimized(std::string_view /*label*/) const { return false; }

  // The in-app browser's windows; null when this shell has none.
  virtual BrowserWindows* browser_windows() { return nullptr; }

  // Runs the event loop on the calling thread until exit() is called; returns
  // the exit code.
  virtual int run() = 0;
  // Ends the event loop with the code; callable from any thread.
  virtual void exit(int code) = 0;
};

}  // namespace pexora::shell
