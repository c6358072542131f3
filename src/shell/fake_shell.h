// An in-process shell for unit tests: records the events and window requests
// it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/headless_browser_windows.h"
#include "shell/shell.h"

namespace pexora::shell {

class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  FakeShell();

  void emit(std::string_view event, const Json& payload) override;
  bool window_exists(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) const override;
  bool is_window_minimized(std::string_view label) const override;
  int run() override;
  void exit(int code) override;
  BrowserWindows* browser_windows() override { return &browser_; }
  HeadlessBrowserWindows& browser() { return browser_; }

  // Runs on the emitting thread before an event is recorded: it may hold the
  // emission back, or throw to fail it as a shell whose delivery failed.
  using EmitHook = std::function<void(std::string_view event, const Json& payload)>;
  void on_emit(EmitHook hook);

  std::vector<Event> events() const;
  std::vector<std::string> window_requests() const;
  // Waits until at least count events have been emitted.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
  void add_window(std::string label, bool visible);
  // The window is minimised (iconified) until set otherwise.
  void set_minimized(std::string_view label, bool minimized);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  EmitHook emit_hook_;
  std::vector<std::string> requests_;
  std::map<std::string, bool, std::less<>> windows_;  // label -> visible
  std::set<std::string, std::less<>> minimized_;
  std::optional<int> exit_code_;
  HeadlessBrowserWindows browser_;
};

}  // namespace pexora::shell
