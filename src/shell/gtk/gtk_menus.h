// The page's menus drawn by the toolkit over the main window: one popup at
// a time, and the window's menu bar. Each is built anew from a MenuEntry
// tree whenever it is shown; a chosen entry is reported by its key, except
// the predefined ones, which act here (edit commands on the page, the about
// dialog).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/shell_plugins.h"

namespace pexora::shell {

class GtkMenus {
 public:
  GtkMenus(GtkWindow* window, WebKitWebView* view, std::function<void(std::uint64_t)> chosen);
  ~GtkMenus();
  GtkMenus(const GtkMenus&) = delete;
  GtkMenus& operator=(const GtkMenus&) = delete;

  // At a point relative to the window's top-left corner (logical pixels),
  // else at the pointer; a popup still shown goes.
  std::expected<void, std::string> popup(const std::vector<MenuEntry>& items,
                                         std::optional<std::pair<double, double>> at);
  // The window's menu bar above the page; none removes it.
  void set_bar(const std::optional<std::vector<MenuEntry>>& items);

  // For the test control: the popup while it is shown, the bar.
  GtkWidget* shown_popup() const;
  GtkWidget* bar() const { return bar_; }

  struct Target;

 private:
  void build(GtkMenuShell* shell, const std::vector<MenuEntry>& items, GtkAccelGroup* accel);
  GtkWidget* entry_widget(const MenuEntry& entry, GtkAccelGroup* accel);
  void drop_popup();
  void act(const Target& target);
  void show_about(const AboutFacts& about);

  GtkWindow* window_;
  WebKitWebView* view_;
  std::function<void(std::uint64_t)> chosen_;
  GtkWidget* popup_ = nullptr;
  guint popup_drop_ = 0;
  GtkWidget* box_ = nullptr;  // the page below the bar, made with the first bar
  GtkWidget* bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
};

// A menu text with "&" marks in the toolkit's form: "&File" is "_File",
// "&&" a plain "&", and "_" stays itself.
std::string toolkit_mnemonic(std::string_view text);

}  // namespace pexora::shell
