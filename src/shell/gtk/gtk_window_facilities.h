// What the window and webview commands read of the toolkit: the display's
// monitors, the pointer, the desktop's dark preference, a window's state
// and its web view's place, and the page's inspector. The GTK shell's
// facilities answer through these.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <utility>
#include <vector>

#include "shell/gtk/shell_plugins.h"

namespace pexora::shell {

MonitorFacts monitor_facts(GdkMonitor* monitor);
std::vector<MonitorFacts> display_monitors(GdkDisplay* display);
// Logical pixels on the desktop; none without a pointer.
std::optional<std::pair<double, double>> pointer_position(GdkDisplay* display);
// The desktop's colour scheme (GNOME's setting, where it is installed) or a
// dark toolkit theme.
bool desktop_prefers_dark();
// What the window's own state says beyond MainWindowFacts' first members:
// on top, full screen, its buttons, whether it takes input.
void read_window_state(GtkWindow* window, MainWindowFacts& facts);
// Where the view sits in its toplevel and its size, in logical pixels.
WebViewFacts web_view_facts(GtkWidget* view);
// The view's inspector: shown when closed, closed when shown.
void toggle_web_inspector(WebKitWebView* view);

}  // namespace pexora::shell
