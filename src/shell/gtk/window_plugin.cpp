/*
 * Answers the window and webview commands: each handler reads facts from the facilities in
 * PluginState or calls one of their actions, and turns the outcome into JSON. The facilities'
 * positions and sizes are multiplied by a scale factor on the way out, so the page sees device
 * pixels, while window_set_size divides a physical size on the way in. Actions without an answer
 * return a null value, and unusable arguments come back as the text given to failure(). The
 * handlers keep no state between calls.
 */
#include "shell/gtk/window_plugin.h"

#include <cmath>
#include <string>
#include <vector>

#include "shell/gtk/plugin_support.h"
#include "shell/shell.h"

namespace pexora::shell {

using Json = PluginJson;
using namespace plugin_args;

// --- window -----------------------------------------------------------------

PluginResult window_close(PluginState& s, const Json&) {
  s.facilities.close_main_window();
  return Json();
}

PluginResult window_minimize(PluginState& s, const Json&) {
  s.facilities.minimize_main_window();
  return Json();
}

PluginResult window_toggle_maximize(PluginState& s, const Json&) {
  // Reads the current state and asks for the opposite, so a window reported as maximized is asked
  // to leave that state.
  s.facilities.maximize_main_window(!s.facilities.main_window().maximized);
  return Json();
}

PluginResult window_start_dragging(PluginState& s, const Json&) {
  s.facilities.drag_main_window();
  return Json();
}

PluginResult window_scale_factor(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().scale);
}

namespace {

// Scales all four numbers alike: a rectangle at (1920, 0) of 1280 by 720 with scale 2 becomes
// position (3840, 0) and size 2560 by 1440.
Json scaled_rect(const Rect& r, int scale) {
  return Json{{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
              {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
}

// {name, size, position, workArea, scaleFactor}, in device pixels; null
// without a monitor.
Json monitor_json(const std::optional<MonitorFacts>& monitor) {
  if (!monitor) return Json();
  const Rect whole{monitor->x, monitor->y, monitor->width, monitor->height};
  Json out;
  // A monitor without a name still gets the key, with null as its value.
  out["name"] = monitor->name ? Json(*monitor->name) : Json();
  Json bounds = scaled_rect(whole, monitor->scale);
  out["size"] = bounds["size"];
  out["position"] = bounds["position"];
  // With no work area reported the whole monitor stands in, and workArea then equals size and
  // position.
  out["workArea"] = scaled_rect(monitor->work_area.value_or(whole), monitor->scale);
  out["scaleFactor"] = monitor->scale;
  return out;
}

// A side of the size the page asks for; a side that is no number is none.
double size_side(const Json& size, std::string_view key) {
  // The 0 for a side that is no number is what makes window_set_size refuse it, since that command
  // demands sides above zero.
  const Json& v = member(size, key);
  return v.is_number() ? v.get<double>() : 0;
}

}  // namespace

PluginResult window_current_monitor(PluginState& s, const Json&) {
  // The flag is the only difference from window_primary_monitor: true asks for the current
  // monitor, false for the primary one.
  return monitor_json(s.facilities.monitor(true));
}

PluginResult window_primary_monitor(PluginState& s, const Json&) {
  return monitor_json(s.facilities.monitor(false));
}

// value: {Logical: {width, height}} or {Physical: {width, height}}.
PluginResult window_set_size(PluginState& s, const Json& args) {
  const Json& value = member(args, "value");
  double width = 0;
  double height = 0;
  // Logical wins when both forms are present. With neither, both sides stay 0 and the range check
  // below refuses the request.
  if (const Json& logical = member(value, "Logical"); logical.is_object()) {
    width = std::trunc(size_side(logical, "width"));
    height = std::trunc(size_side(logical, "height"));
  } else if (const Json& physical = member(value, "Physical"); physical.is_object()) {
    const double scale = s.facilities.main_window().scale;
    // The physical side is truncated before and after the division: 1001.9 at scale 2 becomes
    // 1001, then 500.5, then 500.
    width = std::trunc(std::trunc(size_side(physical, "width")) / scale);
    height = std::trunc(std::trunc(size_side(physical, "height")) / scale);
  }
  // Written as a negated "all in range" so that a NaN, such as 0 / 0 from a zero scale, is refused
  // too. The upper bound also keeps the casts to int below within range.
  if (!(width > 0 && height > 0 && width <= 100000 && height <= 100000)) {
    return failure("invalid size");
  }
  s.facilities.resize_main_window(static_cast<int>(width), static_cast<int>(height));
  return Json();
}

PluginResult window_is_maximized(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().maximized);
}

PluginResult window_is_minimized(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().minimized);
}

PluginResult window_is_visible(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().visible);
}

PluginResult window_is_focused(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().focused);
}

PluginResult window_is_decorated(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().decorated);
}

PluginResult window_title(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().title);
}

// Inner and outer are the same here: the front end draws the window's frame.
PluginResult window_size(PluginState& s, const Json&) {
  // One snapshot serves both sides, so width and height are scaled by the same factor even if the
  // window changes meanwhile.
  const MainWindowFacts w = s.facilities.main_window();
  return Json{{"width", static_cast<int>(w.width * w.scale)},
              {"height", static_cast<int>(w.height * w.scale)}};
}

PluginResult window_position(PluginState& s, const Json&) {
  const MainWindowFacts w = s.facilities.main_window();
  // The cast drops a fraction toward zero: 10.5 becomes 10 and -10.5 becomes -10.
  return Json{{"x", static_cast<int>(w.x * w.scale)}, {"y", static_cast<int>(w.y * w.scale)}};
}

PluginResult window_available_monitors(PluginState& s, const Json&) {
  Json out = Json::array();
  for (const auto& m : s.facilities.monitors()) out.push_back(monitor_json(m));
  return out;
}

// The point is in device pixels, as the monitors' bounds are reported.
PluginResult window_monitor_from_point(PluginState& s, const Json& args) {
  const Json& x = member(args, "x");
  const Json& y = member(args, "y");
  // A bad request fails, whereas a valid point outside the monitors gets null at the end, so the
  // page can tell the two apart.
  if (!x.is_number() || !y.is_number()) return failure("missing required key x or y");
  const double px = x.get<double>();
  const double py = y.get<double>();
  for (const auto& m : s.facilities.monitors()) {
    const double left = m.x * m.scale;
    const double top = m.y * m.scale;
    // The left and top edges belong to a monitor, the right and bottom ones do not. With two
    // monitors of width 1920 side by side at scale 1, x = 1920 falls on the second one only. If
    // monitors overlap, the first in the list wins.
    if (px >= left && px < left + m.width * m.scale && py >= top && py < top + m.height * m.scale) {
      return monitor_json(m);
    }
  }
  return Json();
}

PluginResult window_cursor_position(PluginState& s, const Json&) {
  auto at = s.facilities.cursor_position();
  if (!at) return failure("the desktop has no pointer");
  const double scale = s.facilities.main_window().scale;
  // A pointer at (100, 50) with a main window scale of 2 is reported as (200, 100).
  return Json{{"x", at->first * scale}, {"y", at->second * scale}};
}

PluginResult window_get_all_windows(PluginState& s, const Json&) {
  return Json(s.facilities.window_labels());
}

PluginResult window_is_always_on_top(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().always_on_top);
}

PluginResult window_is_closable(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().closable);
}

PluginResult window_is_enabled(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().enabled);
}

PluginResult window_is_fullscreen(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().fullscreen);
}

PluginResult window_is_maximizable(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().maximizable);
}

PluginResult window_is_minimizable(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().minimizable);
}

PluginResult window_is_resizable(PluginState& s, const Json&) {
  return Json(s.facilities.main_window().resizable);
}

PluginResult window_theme(PluginState& s, const Json&) {
  return Json(s.facilities.prefers_dark() ? "dark" : "light");
}

// --- webview ----------------------------------------------------------------

// Each window holds one web view, labelled as the window is.
PluginResult webview_get_all_webviews(PluginState& s, const Json&) {
  Json out = Json::array();
  for (const auto& label : s.facilities.window_labels()) {
    out.push_back(Json{{"windowLabel", label}, {"label", label}});
  }
  return out;
}

namespace {

// Shared by the position and size commands: an absent label means the main window, and a label
// without a web view becomes an error that both callers pass on unchanged.
std::expected<WebViewFacts, std::string> named_web_view(PluginState& s, const Json& args) {
  const std::string label = text_of(args, "label").value_or(std::string(kMainWindow));
  auto view = s.facilities.find_web_view(label);
  if (!view) return failure("webview not found");
  return *view;
}

}  // namespace

// Relative to the window's top-left corner, in device pixels.
PluginResult webview_webview_position(PluginState& s, const Json& args) {
  auto view = named_web_view(s, args);
  // The error has to be wrapped again because named_web_view and this command return different
  // std::expected types.
  if (!view) return std::unexpected(view.error());
  return Json{{"x", static_cast<int>(view->bounds.x * view->scale)},
              {"y", static_cast<int>(view->bounds.y * view->scale)}};
}

PluginResult webview_webview_size(PluginState& s, const Json& args) {
  auto view = named_web_view(s, args);
  if (!view) return std::unexpected(view.error());
  return Json{{"width", static_cast<int>(view->bounds.width * view->scale)},
              {"height", static_cast<int>(view->bounds.height * view->scale)}};
}

// The calling page's inspector; the page asks from its own key handler.
PluginResult webview_internal_toggle_devtools(PluginState& s, const Json&) {
  s.facilities.toggle_inspector();
  return Json();
}

PluginResult webview_set_webview_zoom(PluginState& s, const Json& args) {
  const Json& value = member(args, "value");
  // The type is tested first because get<double>() throws on a value that is no number. The
  // accepted range is above 0 up to and including 10.
  if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 10) {
    return failure("invalid zoom factor");
  }
  s.facilities.set_page_zoom(value.get<double>());
  return Json();
}

}  // namespace pexora::shell
