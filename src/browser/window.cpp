#include "browser/window.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "app/app_handle.h"
#include "browser/browser_records.h"
#include "browser/session.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "px/utils/url.h"

namespace pexora::browser {
namespace {

constexpr std::string_view kWindowLog = "pexora_lib::browser::window";

using pexora::state::BrowserStatus;
using Kind = pexora::state::BrowserStatus::Kind;

std::atomic<std::uint32_t> g_window_counter{0};

// Takes the Opening status in one step with the test, so that two opens at
// once never both build a window; returns the status before, or none when
// another open is under way.
std::optional<BrowserStatus> begin_opening(AppState& state) {
  std::unique_lock lock(state.browser.status_mutex);
  if (state.browser.status.kind == Kind::Opening) return std::nullopt;
  return std::exchange(state.browser.status, BrowserStatus{Kind::Opening, {}});
}

// Whether a window is recorded; called under the status lock (the status
// lock may be held while the label's is taken, never the other way round).
bool label_recorded(AppState& state) {
  std::shared_lock lock(state.browser.window_label_mutex);
  return state.browser.window_label.has_value();
}

// Puts the status back after an open that reused the recorded window, unless
// a command since set another. A close that cleared that label meanwhile
// has ended the window: the status is then Idle, as after any close, not
// the Closing or Open the open found.
void end_opening(AppState& state, BrowserStatus previous, const std::string& reused) {
  std::unique_lock lock(state.browser.status_mutex);
  if (state.browser.status.kind != Kind::Opening) return;
  std::shared_lock label(state.browser.window_label_mutex);
  state.browser.status =
      state.browser.window_label == reused ? std::move(previous) : BrowserStatus{Kind::Idle, {}};
}

// A close marks the status Closing unless an open is under way, which owns
// the status until it ends.
void begin_closing(AppState& state) {
  std::unique_lock lock(state.browser.status_mutex);
  if (state.browser.status.kind != Kind::Opening)
    state.browser.status = BrowserStatus{Kind::Closing, {}};
}

// Idle while the status is still the close's own, or Open with no window
// recorded (an open that reused the window this close ended put its Open
// back): a window that an open made meanwhile stays Open (or its failure
// stays on record).
void end_closing(AppState& state) {
  std::unique_lock lock(state.browser.status_mutex);
  const Kind kind = state.browser.status.kind;
  if (kind == Kind::Closing || (kind == Kind::Open && !label_recorded(state)))
    state.browser.status = BrowserStatus{Kind::Idle, {}};
}

// Clears the label only while it is still the one read: a window that an
// open recorded meanwhile stays recorded.
void clear_label_if(AppState& state, const std::optional<std::string>& expected) {
  std::unique_lock lock(state.browser.window_label_mutex);
  if (state.browser.window_label == expected) state.browser.window_label.reset();
}

px::AppError failure(std::string text) {
  return px::AppError::e3003(std::move(text));
}

// The recorded window's label, or the failure the page operations share.
std::expected<std::string, px::AppError> recorded_window(shell::BrowserWindows* windows,
                                                         AppState& state) {
  auto label = state.browser_window_label();
  if (!label) return std::unexpected(failure("No browser window is open"));
  if (windows == nullptr || !windows->exists(*label)) {
    return std::unexpected(failure("Browser window not found"));
  }
  return *label;
}

}  // namespace

std::string next_window_label() {
  return "isolated_browser_" + std::to_string(g_window_counter.fetch_add(1));
}

shell::BrowserWindows* shell_browser_windows() {
  auto handle = app::app_handle();
  // The handle is set once and never replaced, so the pointer outlives the call.
  return handle ? handle->browser_windows() : nullptr;
}

std::optional<std::string> browser_url_problem(const std::string& url) {
  if (url == "about:blank") return std::nullopt;
  auto parts = px::split_url(url);
  if (!parts || !parts->scheme) return "relative URL without a base";
  std::string scheme = px::ascii_lower(*parts->scheme);
  if (scheme != "http" && scheme != "https") {
    return "only http, https and about:blank are opened, not " + scheme + ":";
  }
  if (!parts->authority || parts->authority->empty()) return "empty host";
  // Anything else is the page's to make sense of, as an address typed in.
  return std::nullopt;
}

std::expected<std::string, px::AppError> open_browser_window(
    shell::BrowserWindows* windows, AppState& state, const std::optional<std::string>& url) {
  auto previous = begin_opening(state);
  PX_INFO(
      kWindowLog, "open_browser_window called, current status: {}",
      pexora::browser::status_log_form(previous ? *previous : BrowserStatus{Kind::Opening, {}}));
  if (!previous) {
    PX_INFO(kWindowLog, "Browser is already opening, ignoring request");
    return std::unexpected(failure("Browser is already opening"));
  }

  if (auto label = state.browser_window_label()) {
    if (windows != nullptr && windows->exists(*label)) {
      bool visible = windows->is_visible(*label).value_or(false);
      PX_INFO(kWindowLog, "Browser window found: {}, visible: {}", *label, visible);
      if (visible) {
        (void)windows->focus(*label);
        end_opening(state, std::move(*previous), *label);
        return *label;
      }
      PX_INFO(kWindowLog, "Browser window is hidden, destroying and recreating");
      (void)windows->request_close(*label);
    } else {
      PX_INFO(kWindowLog, "Browser window was closed externally, resetting state");
    }
    clear_label_if(state, label);
  }

  PX_INFO(kWindowLog, "Creating new browser window...");
  std::string label = next_window_label();
  std::string address = url.value_or("about:blank");
  const auto config = state.browser_config();
  if (auto problem = browser_url_problem(address)) {
    std::string text = "Invalid URL: " + *problem;
    state.set_browser_status(BrowserStatus::failed(text));
    return std::unexpected(failure(std::move(text)));
  }

  shell::BrowserWindowSpec spec;
  spec.label = label;
  spec.url = address;
  spec.title = config.window_title;
  spec.width = config.window_width;
  spec.height = config.window_height;
  spec.min_width = kMinWindowWidth;
  spec.min_height = kMinWindowHeight;
  auto built =
      windows != nullptr
          ? windows->create(spec)
          : std::expected<void, std::string>(std::unexpected("this shell shows no windows"));
  if (!built) {
    std::string text = "Failed to create browser window: " + built.error();
    PX_ERROR(kWindowLog, "{}", text);
    state.set_browser_status(BrowserStatus::failed(text));
    return std::unexpected(failure(std::move(text)));
  }
  PX_INFO(kWindowLog, "Isolated browser window created: {}", label);
  state.set_browser_window_label(label);
  state.set_browser_status(BrowserStatus{Kind::Open, {}});
  return label;
}

void close_browser_window(shell::BrowserWindows* windows, AppState& state, bool clear_session) {
  begin_closing(state);
  auto label = state.browser_window_label();
  if (label && windows != nullptr && windows->exists(*label)) {
    (void)windows->request_close(*label);
    PX_INFO(kWindowLog, "Isolated browser window closed: {}", *label);
  }
  if (clear_session) {
    pexora::browser::clear_session_state(*state.browser.session_store,
                                         {pexora::browser::DataType::All});
    PX_INFO(kWindowLog, "Browser session data cleared");
  }
  clear_label_if(state, label);
  end_closing(state);
}

std::expected<void, px::AppError> navigate_browser_window(shell::BrowserWindows* windows,
                                                          AppState& state, const std::string& url) {
  auto label = recorded_window(windows, state);
  if (!label) return std::unexpected(label.error());
  if (auto done = windows->evaluate_script(*label, pexora::browser::navigation_script(url));
      !done) {
    return std::unexpected(failure("Failed to navigate: " + done.error()));
  }
  PX_INFO(kWindowLog, "Browser navigated to: {}", pexora::browser::url_for_log(url));
  return {};
}

std::expected<std::string, px::AppError> browser_window_url(shell::BrowserWindows* windows,
                                                            AppState& state) {
  auto label = recorded_window(windows, state);
  if (!label) return std::unexpected(label.error());
  auto url = windows->current_url(*label);
  if (!url) return std::unexpected(failure("Failed to get URL: " + url.error()));
  return *url;
}

std::expected<void, px::AppError> execute_browser_script(shell::BrowserWindows* windows,
                                                         AppState& state,
                                                         const std::string& script) {
  auto label = recorded_window(windows, state);
  if (!label) return std::unexpected(label.error());
  if (auto done = windows->evaluate_script(*label, script); !done) {
    return std::unexpected(failure("Failed to execute script: " + done.error()));
  }
  return {};
}

}  // namespace pexora::browser
