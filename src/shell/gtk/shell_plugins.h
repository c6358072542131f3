// The desktop shell's own plugin commands: app, deep-link, dialog, event,
// fs, image, menu, notification, opener, path, process, resources, share,
// tray, webview and window, one row per command ("plugin:fs|read_text_file")
// in one sorted table. Each command reads its arguments, checks them against
// its plugin's scope (the file system's download folder, the opener's
// address schemes, the window plugin's main window) and asks the shell's
// facilities for the rest; what the desktop has no counterpart for (shared
// files, notification channels) is a stand-in of our own kept here. The
// image and menu commands, and those of the window and its web view, live
// in files of their own beside this one (image_plugin, menu_plugin,
// window_plugin); the table names them all.
//
// Used on the shell's main loop only; a reply may come later (a dialog
// answers when the user does).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "app/call_router.h"

namespace pexora::shell {

using PluginJson = nlohmann::ordered_json;
using PluginResult = std::expected<PluginJson, std::string>;
using PluginReply = std::function<void(PluginResult)>;

// The folders a path may start from, by the numbers the page's path API
// uses.
enum class BaseDirectory : int {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

struct MessageDialogSpec {
  std::string kind = "info";  // "info", "warning" or "error"
  std::string title;
  std::string message;
  std::string ok_label;                     // empty: the toolkit's own
  std::optional<std::string> cancel_label;  // none: a single button
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogSpec {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
};

struct NotificationSpec {
  std::string title;
  std::string body;
  std::string icon;  // a themed icon name or empty
};

struct TrayOptions {
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<std::vector<unsigned char>> icon;  // PNG bytes
  bool menu = true;                                // the program's own menu
  bool show_menu_on_left_click = false;
};

// The main window as its plugin commands read it, in the toolkit's logical
// pixels.
struct MainWindowFacts {
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool focused = false;
  bool decorated = false;
  std::string title;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  double scale = 1;  // device pixels per logical pixel
  bool always_on_top = false;
  bool closable = true;
  bool enabled = true;
  bool fullscreen = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A monitor of the display, in logical pixels.
struct MonitorFacts {
  std::optional<std::string> name;  // its model, where the display names one
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int scale = 1;
  // What panels and docks leave free; none: the whole monitor.
  std::optional<Rect> work_area = std::nullopt;
};

// A window's web view: where it sits in its window and its size, in
// logical pixels.
struct WebViewFacts {
  Rect bounds;
  double scale = 1;
};

// A menu as the toolkit draws it, made from the page's menu resources.
// Items that do nothing on this desktop are left out.
struct MenuAccelerator {
  std::string key;  // the toolkit's key name: "a", "F5", "Return", "plus"
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  bool operator==(const MenuAccelerator&) const = default;
};

struct MenuIconImage {
  std::string themed;  // a themed icon's name, or empty for the pixels below
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

struct AboutFacts {
  std::string name;
  std::string version;
  std::vector<std::string> authors;
  std::string comments;
  std::string copyright;
  std::string license;
  std::string website;
  std::string website_label;
  std::optional<MenuIconImage> icon;
};

struct MenuEntry {
  enum class Kind {
    Item,   // reports its activation
    Check,  // toggles, then reports
    Submenu,
    Separator,
    Header,  // a text that cannot be chosen
    Copy,    // the rest act on the main page or show a dialog
    Cut,
    Paste,
    SelectAll,
    About,
  };
  Kind kind = Kind::Item;
  std::uint64_t key = 0;  // what an activation reports
  std::string text;       // with "&" marking the mnemonic, "&&" a plain "&"
  bool enabled = true;
  bool checked = false;
  std::optional<MenuAccelerator> accelerator;
  std::optional<MenuIconImage> icon;
  std::optional<AboutFacts> about;
  std::vector<MenuEntry> items;  // a submenu's
};

// What the app and deep-link commands answer: the application's identity
// (borrowed from its context) and the links the program was started with.
struct ProgramFacts {
  std::string_view version = app::kShellVersion;
  std::string_view name = app::kDisplayName;
  std::string_view identifier = app::kBundleIdentifier;
  std::vector<std::string> start_links;
  std::string_view authors = app::PackageIdentity{}.authors;
  std::string_view description = app::PackageIdentity{}.description;
};

// What the commands need of the desktop shell. The GTK shell provides it;
// tests pass their own.
class ShellFacilities {
 public:
  virtual ~ShellFacilities() = default;

  // An absolute folder, or none where the desktop names none.
  virtual std::optional<std::filesystem::path> folder(BaseDirectory dir) const = 0;
  // The version of the web view that carries the page.
  virtual std::string shell_version() const = 0;

  // Events to the main window's page, and its listeners.
  virtual void emit(std::string_view event, const PluginJson& payload) = 0;
  // True when the label names a window of the program; only the main one has
  // a page that takes events.
  virtual bool window_exists(std::string_view label) const = 0;
  virtual void listen(std::string_view event) = 0;
  virtual void unlisten(std::string_view event) = 0;

  // Modal to the main window; the answer comes when the user gives it.
  virtual void message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> done) = 0;
  // The chosen paths; none when the dialog was cancelled.
  virtual void file_dialog(const FileDialogSpec& spec,
                           std::function<void(std::vector<std::filesystem::path>)> done) = 0;

  // The desktop's notification service; the id it gave the notification.
  virtual std::expected<std::uint32_t, std::string> notify(const NotificationSpec& spec) = 0;
  virtual void close_notification(std::uint32_t id) = 0;

  // Tray icons by id; the program's own is there from the start.
  virtual bool tray_exists(std::string_view id) const = 0;
  virtual std::expected<void, std::string> tray_create(std::string_view id,
                                                       const TrayOptions& options) = 0;
  virtual void tray_remove(std::string_view id) = 0;
  virtual void tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) = 0;
  virtual void tray_set_title(std::string_view id, const std::optional<std::string>& text) = 0;
  virtual void tray_set_visible(std::string_view id, bool visible) = 0;
  // None: the program's own picture.
  virtual std::expected<void, std::string> tray_set_icon(
      std::string_view id, const std::optional<std::vector<unsigned char>>& png) = 0;
  virtual void tray_set_menu(std::string_view id, bool menu) = 0;
  virtual void tray_set_show_menu_on_left_click(std::string_view id, bool on_left) = 0;

  // The user's browser or mail program for the address; the file manager
  // showing the item.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;

  // The main window; its commands act on no other.
  virtual MainWindowFacts main_window() const = 0;
  // As the window manager's close would: the close handler decides (hidden
  // to the tray).
  virtual void close_main_window() = 0;
  virtual void minimize_main_window() = 0;
  virtual void maximize_main_window(bool maximized) = 0;
  // Starts moving the window with the press the page last saw.
  virtual void drag_main_window() = 0;
  virtual void resize_main_window(int width, int height) = 0;
  // The monitor that shows the main window (current) or else the primary
  // one, or else the first; none when the display has none.
  virtual std::optional<MonitorFacts> monitor(bool current) const = 0;
  // Every monitor of the display, in the display's order.
  virtual std::vector<MonitorFacts> monitors() const = 0;
  // The pointer on the desktop, in logical pixels; none without a pointer.
  virtual std::optional<std::pair<double, double>> cursor_position() const = 0;
  // The labels of the program's windows, the main one first.
  virtual std::vector<std::string> window_labels() const = 0;
  // Whether the desktop asks programs for a dark look.
  virtual bool prefers_dark() const = 0;

  // The main page's zoom factor.
  virtual void set_page_zoom(double factor) = 0;
  // The web view of the window with the label; none when there is none.
  virtual std::optional<WebViewFacts> find_web_view(std::string_view label) const = 0;
  // Opens the main page's inspector, or closes it when open.
  virtual void toggle_inspector() = 0;

  // Shows the menu over the main window: at a point relative to its
  // top-left corner (logical pixels) or else at the pointer. Its
  // activations come back through ShellPlugins::menu_item_activated.
  virtual std::expected<void, std::string> popup_menu(
      const std::vector<MenuEntry>& items, std::optional<std::pair<double, double>> at) = 0;
  // The main window's menu bar; none removes it.
  virtual void set_window_menu(const std::optional<std::vector<MenuEntry>>& items) = 0;

  // Ends the program with the code (the exit's clean-up runs), or ends it and
  // starts it again.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

class ShellPlugins final : public app::ShellCommands {
 public:
  explicit ShellPlugins(ShellFacilities& facilities, ProgramFacts program = {});
  ~ShellPlugins() override;
  ShellPlugins(const ShellPlugins&) = delete;
  ShellPlugins& operator=(const ShellPlugins&) = delete;

  // False when no row serves "plugin:<plugin>|<command>" (reply not called);
  // otherwise reply is called exactly once, maybe later. A window command
  // that names another window than the main one is answered "window not
  // found", served or not.
  bool invoke(std::string_view plugin, std::string_view command, const PluginJson& args,
              PluginReply reply);
  // The same for a page's call: its resolver gets the reply's JSON text or
  // the failure's text as a JSON string.
  bool invoke(std::string_view plugin, std::string_view command, app::Call& call) override;

  // Every "plugin:<plugin>|<command>" the rows serve, sorted.
  static std::vector<std::string> commands();

  // The user chose the menu entry with this key (MenuEntry::key): a check
  // entry's mark flips, and the page gets the event "menu-event" {"id"}.
  void menu_item_activated(std::uint64_t key);
  static constexpr std::string_view kMenuEvent = "menu-event";

  // A watched path changed (from the shell's file monitors): the page gets
  // the event "fs-watch" {"rid", "kind", "paths"}.
  static constexpr std::string_view kWatchEvent = "fs-watch";

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// What the rows' bodies take (plugin_support.h defines it).
using PluginState = ShellPlugins::State;

// The file system plugin's scope: the download folder itself and the
// entries directly in it, nothing deeper. The path is taken lexically
// ("." and ".." resolved) and the folder through its links; a path whose
// last part is a link is inside only for the commands that do not follow it.
bool in_download_scope(const std::filesystem::path& download, const std::filesystem::path& path);

}  // namespace pexora::shell
