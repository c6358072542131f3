/*
 * Keeps browser windows as records in a map by label, so commands can run and be checked without a
 * display. Each method holds the one mutex for its whole body, which lets a test inspect or change
 * windows while commands run on other threads. The interface methods report an unknown label as an
 * error, while the test knobs ignore it. Failures set through the fail_ methods stay in force
 * until they are replaced or cleared.
 */
#include "shell/headless_browser_windows.h"

namespace pexora::shell {
namespace {
const std::string kNoWindow = "window not found";
}

std::expected<void, std::string> HeadlessBrowserWindows::create(const BrowserWindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // A planned failure comes before the duplicate check, so it hides that error, and nothing is
  // stored in either case.
  if (!create_error_.empty()) return std::unexpected(create_error_);
  if (windows_.contains(spec.label)) {
    return std::unexpected("a window with label `" + spec.label + "` already exists");
  }
  // The window starts at the address of its spec, visible, with no focus requests and no scripts.
  windows_[spec.label] = Window{spec, spec.url, true, 0, {}};
  return {};
}

bool HeadlessBrowserWindows::exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The map's std::less<> comparator allows the lookup by string_view without building a
  // std::string.
  return windows_.find(label) != windows_.end();
}

std::expected<bool, std::string> HeadlessBrowserWindows::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(kNoWindow);
  return it->second.visible;
}

std::expected<void, std::string> HeadlessBrowserWindows::focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(kNoWindow);
  // Counts requests rather than setting a flag, so a test can see that a window was focused twice.
  ++it->second.focused;
  return {};
}

std::expected<void, std::string> HeadlessBrowserWindows::request_close(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(kNoWindow);
  // The request is granted at once: the record is gone and exists() is false afterwards.
  windows_.erase(it);
  return {};
}

std::expected<void, std::string> HeadlessBrowserWindows::evaluate_script(std::string_view label,
                                                                         std::string_view script) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(kNoWindow);
  // An unknown window is reported ahead of the planned failure, and a script that fails is not
  // recorded.
  if (!script_error_.empty()) return std::unexpected(script_error_);
  // Scripts are only collected, in the order they arrive; none is run.
  it->second.scripts.emplace_back(script);
  return {};
}

std::expected<std::string, std::string> HeadlessBrowserWindows::current_url(
    std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(kNoWindow);
  if (!url_error_.empty()) return std::unexpected(url_error_);
  return it->second.url;
}

std::optional<HeadlessBrowserWindows::Window> HeadlessBrowserWindows::window(
    std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the window is removed.
  return it->second;
}

std::vector<std::string> HeadlessBrowserWindows::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The labels come out in the map's sorted order, not in the order of creation.
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

void HeadlessBrowserWindows::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void HeadlessBrowserWindows::set_visible(std::string_view label, bool visible) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = visible;
}

void HeadlessBrowserWindows::set_url(std::string_view label, std::string url) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.url = std::move(url);
}

void HeadlessBrowserWindows::fail_create(std::string text) {
  std::lock_guard lock(mutex_);
  // An empty text switches the planned failure off again.
  create_error_ = std::move(text);
}

void HeadlessBrowserWindows::fail_scripts(std::string text) {
  std::lock_guard lock(mutex_);
  script_error_ = std::move(text);
}

void HeadlessBrowserWindows::fail_url(std::string text) {
  std::lock_guard lock(mutex_);
  url_error_ = std::move(text);
}

void HeadlessBrowserWindows::clear() {
  // Windows and planned failures go under one lock, so no other thread sees a half-cleared state.
  std::lock_guard lock(mutex_);
  windows_.clear();
  create_error_.clear();
  script_error_.clear();
  url_error_.clear();
}

}  // namespace pexora::shell
