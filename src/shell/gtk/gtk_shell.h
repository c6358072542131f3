// The desktop shell: one GTK 3 window holding a WebKitGTK web view that shows
// the embedded front end, the page's invoke bridge, events to the page, the
// shell's own plugin commands, the tray icon and the window's saved geometry.
//
// Everything GTK is touched on the main thread only; emit(), exit() and the
// hand-over of a second start may be called from any thread and are queued
// onto the main loop.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "app/plugin.h"
#include "shell/shell.h"

namespace pexora::app {
class Dispatcher;
}

namespace pexora::shell {

struct GtkShellOptions {
  // Where the window's geometry is kept between runs (".window-state.json");
  // the page's last background colour is kept beside it.
  std::optional<std::filesystem::path> window_state_file;
  // The links the program was started with ("plugin:deep-link|get_current").
  std::vector<std::string> start_links;
  // The program's own plugins ("plugin:vpn|..."), tried before the shell's
  // built-in ones; none: only the built-in ones answer.
  const app::PluginHost* plugins = nullptr;
};

// How a reply to the page is encoded: {"ok": bool, "body": JSON text}, body
// being exactly what the loopback bridge puts in its HTTP body.
std::string page_reply_json(bool ok, std::string_view body_json_text);

// The script that delivers an event to the page.
std::string event_script(std::string_view event, const Json& payload);

// The page's background colour, which the window shows from its first frame
// on, before the page has painted anything.
struct PageBackground {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const PageBackground&) const = default;
};

// The default theme's background, for a start that knows no other.
inline constexpr PageBackground kDefaultPageBackground{244, 243, 247};

// The colour of the page's "--background" value, the blank-separated HSL
// triple "H S% L%" the themes use, or "#rrggbb"; nothing for any other text.
std::optional<PageBackground> parse_page_background(std::string_view text);
// "#rrggbb".
std::string page_background_hex(PageBackground colour);
// The colour kept in the file; the default when it is missing or not a
// colour.
PageBackground load_page_background(const std::filesystem::path& file);

class GtkShell final : public Shell {
 public:
  GtkShell(const app::Dispatcher& dispatcher, const app::AppContext& context,
           GtkShellOptions options);
  ~GtkShell() override;

  // Opens the display; the error says why it could not.
  static std::expected<void, std::string> init_toolkit();

  // Creates the main window of the context (not yet shown) and starts
  // loading its page.
  void create_main_window();
  // Drops the native decorations; the front end draws its own title bar.
  void style_main_window();
  // The tray icon with its menu; the error text says what failed.
  std::expected<void, std::string> create_tray();
  // Writes the main window's geometry to the state file.
  void save_window_state();
  // Tears the windows and the tray down (after run() returned).
  void destroy_windows();
  // Whether the page asked for the program to be started again once it has
  // ended ("plugin:process|restart").
  bool restart_requested() const;

  // A later start of the program: show and focus the main window, then hand
  // its links to the deep-link handler. Callable from any thread.
  void deliver_second_start(std::vector<std::string> args);

  // Shell
  void emit(std::string_view event, const Json& payload) override;
  bool window_exists(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) const override;
  bool is_window_minimized(std::string_view label) const override;
  int run() override;
  void exit(int code) override;
  BrowserWindows* browser_windows() override;

  // For the test control: the main web view (WebKitWebView*), whether a
  // foreign page may be loaded into it, and how often the window was
  // presented.
  void* main_web_view() const;
  void* main_gtk_window() const;
  void allow_foreign_navigation(bool allow) { allow_foreign_.store(allow); }
  int present_count() const { return present_count_.load(); }
  // On the main thread: whether the hidden main window's page is released
  // (its web process ended until the window shows again).
  bool page_released() const;
  // For the test control, on the main thread: the browser window with the
  // label (GtkWindow*, WebKitWebView*), or null.
  void* browser_gtk_window(std::string_view label) const;
  void* browser_web_view(std::string_view label) const;
  // For the test control, on the main thread: the newest dialog the page
  // opened that is still open (GtkDialog*), or null; the tray icon with the
  // id (GtkStatusIcon*), or null.
  void* open_dialog() const;
  void* tray_icon(std::string_view id) const;
  // For the test control, on the main thread: the page's popup menu while it
  // is shown (GtkMenu*), the main window's menu bar (GtkMenuBar*), or null.
  void* shown_menu() const;
  void* menu_bar() const;
  // Runs fn on the main loop.
  static void post(std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> allow_foreign_{false};
  std::atomic<int> present_count_{0};
};

}  // namespace pexora::shell
