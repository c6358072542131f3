// The window and webview plugins' commands: the main window and the web
// views of the program's windows, read and driven through the shell's
// facilities. Rows of the table in shell_plugins.cpp.
#pragma once

#include "shell/gtk/shell_plugins.h"

namespace pexora::shell {

// window
PluginResult window_available_monitors(PluginState& s, const PluginJson& args);
PluginResult window_close(PluginState& s, const PluginJson& args);
// Null when the window is on no known monitor.
PluginResult window_current_monitor(PluginState& s, const PluginJson& args);
// In device pixels; fails when the desktop reports no pointer.
PluginResult window_cursor_position(PluginState& s, const PluginJson& args);
// Answers with the labels, not with facts about each window.
PluginResult window_get_all_windows(PluginState& s, const PluginJson& args);
PluginResult window_is_always_on_top(PluginState& s, const PluginJson& args);
PluginResult window_is_closable(PluginState& s, const PluginJson& args);
PluginResult window_is_decorated(PluginState& s, const PluginJson& args);
PluginResult window_is_enabled(PluginState& s, const PluginJson& args);
PluginResult window_is_focused(PluginState& s, const PluginJson& args);
PluginResult window_is_fullscreen(PluginState& s, const PluginJson& args);
PluginResult window_is_maximizable(PluginState& s, const PluginJson& args);
PluginResult window_is_maximized(PluginState& s, const PluginJson& args);
PluginResult window_is_minimizable(PluginState& s, const PluginJson& args);
PluginResult window_is_minimized(PluginState& s, const PluginJson& args);
PluginResult window_is_resizable(PluginState& s, const PluginJson& args);
PluginResult window_is_visible(PluginState& s, const PluginJson& args);
PluginResult window_minimize(PluginState& s, const PluginJson& args);
// Takes numbers x and y in device pixels; null when the point lies on no monitor.
PluginResult window_monitor_from_point(PluginState& s, const PluginJson& args);
PluginResult window_position(PluginState& s, const PluginJson& args);  // inner and outer
// Null when there is no primary monitor.
PluginResult window_primary_monitor(PluginState& s, const PluginJson& args);
PluginResult window_scale_factor(PluginState& s, const PluginJson& args);
// Takes value as {Logical: ...} or {Physical: ...}. Each side, after conversion to logical pixels,
// must be above 0 and at most 100000, or the window keeps its size and the command fails.
PluginResult window_set_size(PluginState& s, const PluginJson& args);
PluginResult window_size(PluginState& s, const PluginJson& args);  // inner and outer
PluginResult window_start_dragging(PluginState& s, const PluginJson& args);
// Either "dark" or "light"; a desktop without a dark preference counts as light.
PluginResult window_theme(PluginState& s, const PluginJson& args);
PluginResult window_title(PluginState& s, const PluginJson& args);
// Not idempotent: a second call undoes the first once the window's state has followed.
PluginResult window_toggle_maximize(PluginState& s, const PluginJson& args);

// webview
PluginResult webview_get_all_webviews(PluginState& s, const PluginJson& args);
PluginResult webview_internal_toggle_devtools(PluginState& s, const PluginJson& args);
// Takes a numeric value above 0 and up to 10; anything else fails and leaves the zoom alone.
PluginResult webview_set_webview_zoom(PluginState& s, const PluginJson& args);
// Takes an optional label that defaults to the main window; an unknown label fails.
PluginResult webview_webview_position(PluginState& s, const PluginJson& args);
// Chooses the web view by label in the same way as webview_webview_position.
PluginResult webview_webview_size(PluginState& s, const PluginJson& args);

}  // namespace pexora::shell
