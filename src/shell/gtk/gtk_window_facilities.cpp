/*
 * Copies live GDK, GTK, GSettings and WebKitGTK state into plain values, asking afresh on each
 * call and caching nothing. display_monitors runs monitor_facts over the display's monitors; the
 * other functions stand alone. The readers change nothing in the toolkit, whereas
 * toggle_web_inspector acts on the view and leaves one of its settings switched on.
 */
#include "shell/gtk/gtk_window_facilities.h"

#include <string>
#include <string_view>

namespace pexora::shell {

// Sizes and positions are GDK application pixels, not device pixels: a 3840x2160 panel at scale 2
// reports 1920x1080 with scale 2. The work area is the part left over by panels and docks.
MonitorFacts monitor_facts(GdkMonitor* monitor) {
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  MonitorFacts facts;
  // GDK may know no model, and a null pointer must not be assigned to a string.
  if (const char* model = gdk_monitor_get_model(monitor)) facts.name = model;
  facts.width = geometry.width;
  facts.height = geometry.height;
  facts.x = geometry.x;
  facts.y = geometry.y;
  facts.scale = gdk_monitor_get_scale_factor(monitor);
  facts.work_area = Rect{work.x, work.y, work.width, work.height};
  return facts;
}

std::vector<MonitorFacts> display_monitors(GdkDisplay* display) {
  std::vector<MonitorFacts> out;
  const int count = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    // A null entry is skipped, so the list can be shorter than the count; a null display gives an
    // empty one.
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
      out.push_back(monitor_facts(monitor));
    }
  }
  return out;
}

std::optional<std::pair<double, double>> pointer_position(GdkDisplay* display) {
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  double x = 0;
  double y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  return std::pair(x, y);
}

// The theme gives a first answer, and the desktop's colour scheme then overrides it both ways.
// With theme "Adwaita-dark", "prefer-light" ends in false, while "default" leaves it true.
bool desktop_prefers_dark() {
  bool dark = false;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean prefer = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &theme,
                 nullptr);
    // The view points into theme, so it must be used before g_free.
    const std::string_view name = theme ? theme : "";
    dark = prefer || name.ends_with("-dark") || name.ends_with(":dark");
    g_free(theme);
  }
  // GNOME keeps the choice apart from the theme; the schema may be missing
  // elsewhere, and asking for a missing one would end the program.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
             : nullptr;
  if (schema != nullptr) {
    // An older schema can lack the key, and reading an absent key aborts the process too.
    if (g_settings_schema_has_key(schema, "color-scheme")) {
      GSettings* interface = g_settings_new_full(schema, nullptr, nullptr);
      gchar* scheme = g_settings_get_string(interface, "color-scheme");
      const std::string_view value = scheme ? scheme : "";
      if (value == "prefer-dark") dark = true;
      if (value == "prefer-light") dark = false;
      g_free(scheme);
      g_object_unref(interface);
    }
    g_settings_schema_unref(schema);
  }
  return dark;
}

void read_window_state(GtkWindow* window, MainWindowFacts& facts) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealized window has no GdkWindow yet; it counts as neither on top nor full screen.
  const GdkWindowState state = native ? gdk_window_get_state(native) : GdkWindowState(0);
  facts.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  facts.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  facts.closable = gtk_window_get_deletable(window) != 0;
  facts.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window)) != 0;
  facts.resizable = gtk_window_get_resizable(window) != 0;
  // The desktop maximizes what can be resized, and minimizes a normal window.
  facts.maximizable = facts.resizable;
  facts.minimizable = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;
}

WebViewFacts web_view_facts(GtkWidget* view) {
  WebViewFacts facts;
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int x = 0;
  int y = 0;
  // A view without a parent is its own toplevel. Then, or when the translation fails, the position
  // keeps its defaults; below a 30 pixel menu bar y would be 30.
  if (top != nullptr && top != view && gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y)) {
    facts.bounds.x = x;
    facts.bounds.y = y;
  }
  facts.bounds.width = gtk_widget_get_allocated_width(view);
  facts.bounds.height = gtk_widget_get_allocated_height(view);
  facts.scale = gtk_widget_get_scale_factor(view);
  return facts;
}

void toggle_web_inspector(WebKitWebView* view) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view of its own only while it is open, which makes this the test for
  // closing.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
    return;
  }
  // The inspector is available only with developer extras enabled, so this comes before showing
  // it.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  webkit_web_inspector_show(inspector);
}

}  // namespace pexora::shell
