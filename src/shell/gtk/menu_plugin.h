// The menu plugin's commands: menus, submenus and their items (plain,
// check, icon and predefined ones) as resources by id, which the page
// builds, changes, pops up over the main window or sets as its menu bar. The
// model lives here; the toolkit draws a MenuEntry tree made from it whenever
// it shows a menu, and reports the entry the user chose
// (ShellPlugins::menu_item_activated), which reaches the page as the event
// "menu-event" {"id"}. Rows of the table in shell_plugins.cpp.
//
// Of the predefined items this desktop draws the separator, the section
// header, copy, cut, paste, select-all and the about dialog; the others
// (window, application and speech commands of other desktops) exist as
// resources and are left out of the drawn menu. The macOS forms
// (set_as_help_menu_for_nsapp, set_as_windows_menu_for_nsapp) do nothing
// here, and the application's menu (set_as_app_menu) is the menu bar of the
// main window while it has none of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/shell_plugins.h"

namespace pexora::shell {

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

struct MenuNode {
  MenuKind kind = MenuKind::MenuItem;
  std::uint64_t key = 0;  // what the drawn entry reports
  std::string id;         // the page's own, or one made up
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<MenuAccelerator> accelerator;
  std::optional<MenuIconImage> icon;
  std::string predefined;  // which predefined item: "Copy", "Separator", "About", ...
  std::optional<AboutFacts> about;
  std::vector<std::shared_ptr<MenuNode>> items;  // a menu's or a submenu's
  std::int64_t rid = 0;                          // its resource id while the page holds one, else 0
};

struct MenuStore {
  // Every node by its key, for the toolkit's reports; expired ones are
  // dropped as new ones come.
  std::map<std::uint64_t, std::weak_ptr<MenuNode>> by_key;
  std::uint64_t next_key = 1;
  std::uint64_t next_id = 1;
  std::shared_ptr<MenuNode> window_menu;  // the main window's own
  std::shared_ptr<MenuNode> app_menu;     // the bar of a window without its own
  bool bar_shown = false;
};

// "CmdOrCtrl+Shift+O" and the like; the error names the text.
std::expected<MenuAccelerator, std::string> parse_accelerator(std::string_view text);

// The drawn form of a menu's items; predefined items this desktop does not
// have are left out.
std::vector<MenuEntry> menu_view(const MenuNode& menu);

// The user chose the entry with the key.
void menu_activated(PluginState& s, std::uint64_t key);

PluginResult menu_append(PluginState& s, const PluginJson& args);
PluginResult menu_create_default(PluginState& s, const PluginJson& args);
PluginResult menu_get(PluginState& s, const PluginJson& args);
PluginResult menu_insert(PluginState& s, const PluginJson& args);
PluginResult menu_is_checked(PluginState& s, const PluginJson& args);
PluginResult menu_is_enabled(PluginState& s, const PluginJson& args);
PluginResult menu_items(PluginState& s, const PluginJson& args);
PluginResult menu_new(PluginState& s, const PluginJson& args);
PluginResult menu_popup(PluginState& s, const PluginJson& args);
PluginResult menu_prepend(PluginState& s, const PluginJson& args);
PluginResult menu_remove(PluginState& s, const PluginJson& args);
PluginResult menu_remove_at(PluginState& s, const PluginJson& args);
PluginResult menu_set_accelerator(PluginState& s, const PluginJson& args);
PluginResult menu_set_as_app_menu(PluginState& s, const PluginJson& args);
PluginResult menu_set_as_macos_menu(PluginState& s, const PluginJson& args);  // both nsapp forms
PluginResult menu_set_as_window_menu(PluginState& s, const PluginJson& args);
PluginResult menu_set_checked(PluginState& s, const PluginJson& args);
PluginResult menu_set_enabled(PluginState& s, const PluginJson& args);
PluginResult menu_set_icon(PluginState& s, const PluginJson& args);
PluginResult menu_set_text(PluginState& s, const PluginJson& args);
PluginResult menu_text(PluginState& s, const PluginJson& args);

}  // namespace pexora::shell
