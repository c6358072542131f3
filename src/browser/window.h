// The browser window's life and the page operations, on the shell's browser
// windows and the browser's parts of AppState. Each failure is the runtime
// error E3003 carrying the text the front end looks for.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "px/utils/app_error.h"
#include "shell/browser_windows.h"
#include "state/app_state.h"

namespace pexora::browser {

inline constexpr double kMinWindowWidth = 360;
inline constexpr double kMinWindowHeight = 400;

// "isolated_browser_" and the next value of the process-wide counter; every
// creation attempt takes one, a failed one too.
std::string next_window_label();

// Null when the shell has no browser windows (the setup has not run).
shell::BrowserWindows* shell_browser_windows();

// None when the address may be shown in the browser window, else why not:
// it must be absolute, http or https with a host, or about:blank.
std::optional<std::string> browser_url_problem(const std::string& url);

// Creates the window, or reuses the recorded one while it is visible, and
// returns its label.
std::expected<std::string, px::AppError> open_browser_window(shell::BrowserWindows* windows,
                                                             AppState& state,
                                                             const std::optional<std::string>& url);
// The window steps of close_browser: the close request, the clearing of the
// session state, the label and the status.
void close_browser_window(shell::BrowserWindows* windows, AppState& state, bool clear_session);

std::expected<void, px::AppError> navigate_browser_window(shell::BrowserWindows* windows,
                                                          AppState& state, const std::string& url);
std::expected<std::string, px::AppError> browser_window_url(shell::BrowserWindows* windows,
                                                            AppState& state);
std::expected<void, px::AppError> execute_browser_script(shell::BrowserWindows* windows,
                                                         AppState& state,
                                                         const std::string& script);

}  // namespace pexora::browser
