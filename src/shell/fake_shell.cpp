/*
 * Stands in for a window system with a label-to-visible map, logs of events and window requests,
 * and a stored exit code, all guarded by one mutex. One condition variable serves both waiters:
 * run() sleeps until exit() stores a code, and wait_for_events() until emit() has recorded enough.
 * The accessors return copies, so a test can read them while other threads go on emitting.
 */
#include "shell/fake_shell.h"

namespace pexora::shell {

FakeShell::FakeShell() {
  windows_.emplace(std::string(kMainWindow), true);
}

void FakeShell::emit(std::string_view event, const Json& payload) {
  EmitHook hook;
  {
    // The hook is copied under the lock but called outside it, so it may block or call back into
    // this shell without a deadlock. If it throws, the event is not recorded and no waiter wakes.
    std::lock_guard lock(mutex_);
    hook = emit_hook_;
  }
  if (hook) hook(event, payload);
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  changed_.notify_all();
}

void FakeShell::on_emit(EmitHook hook) {
  std::lock_guard lock(mutex_);
  emit_hook_ = std::move(hook);
}

bool FakeShell::window_exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

bool FakeShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so a request for an unknown label still shows up in
  // window_requests().
  requests_.push_back("show " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second = true;
  return true;
}

bool FakeShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  requests_.push_back("hide " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second = false;
  return true;
}

bool FakeShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  requests_.push_back("focus " + std::string(label));
  return windows_.find(label) != windows_.end();
}

bool FakeShell::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second;
}

bool FakeShell::is_window_minimized(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // set_minimized() accepts labels that have no window; the mark counts once add_window() adds
  // one.
  return windows_.contains(label) && minimized_.contains(label);
}

void FakeShell::set_minimized(std::string_view label, bool minimized) {
  std::lock_guard lock(mutex_);
  if (minimized) {
    minimized_.emplace(label);
  } else if (auto it = minimized_.find(label); it != minimized_.end()) {
    minimized_.erase(it);
  }
}

int FakeShell::run() {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an exit() made before run() is not lost.
  changed_.wait(lock, [this] { return exit_code_.has_value(); });
  return *exit_code_;
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  changed_.notify_all();
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeShell::window_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeShell::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void FakeShell::add_window(std::string label, bool visible) {
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = visible;
}

}  // namespace pexora::shell
