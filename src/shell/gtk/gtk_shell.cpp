/*
 * Hosts the program's front end in a WebKitGTK view inside a GTK window, along with tray icons,
 * dialogs, notifications, page menus and separate browser windows. Calls from the page arrive as
 * script messages, go through the call router, and are answered on the main loop as {ok, body}.
 * Events travel the other way as a script evaluated in the page, and PageEvents holds them while
 * no page runs. Impl keeps the widgets and their state for the main thread, so work from other
 * threads is posted to the GLib main loop. The order is init_toolkit, then create_main_window and
 * create_tray, then run, and destroy_windows to take it apart.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/call_router.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "shell/gtk/asset_table.h"
#include "shell/gtk/deep_link.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/gtk/gtk_window_facilities.h"
#include "shell/gtk/page_events.h"
#include "shell/gtk/shell_plugins.h"
#include "state/app_state.h"
#include "state/window_state_file.h"
#include "tray/handlers.h"

// The start theme's resource (start_theme/), compiled by glib-compile-resources.
extern "C" void px_start_theme_register_resource(void);

namespace pexora::shell {
namespace {

constexpr std::string_view kGtkShellLog = "webview_shell";
// The page reaches the shell as window.webkit.messageHandlers under this name. kDragScript spells
// the name out in its own text, so a change here has to be made there too, or dragging the window
// stops working.
constexpr std::string_view kHandlerName = "trovadex";
// 8 << 20 is 8,388,608 bytes. on_message measures the JSON text it gets from the script value,
// before parsing it, so an oversized call costs the conversion but no parse.
constexpr std::size_t kMaxMessageBytes = 8 << 20;
// The page tells the shell its background colour under this name, so that
// the next start paints the window in it before the page has loaded.
constexpr std::string_view kBackgroundHandlerName = "trovadexBackground";
constexpr std::string_view kBackgroundFileName = ".window-background";
// Bounds both the file read at start and the text the page sends. The accepted forms fit easily:
// "#1a2b3c" has 7 characters and "222.2 84% 4.9%" has 14.
constexpr std::size_t kMaxBackgroundText = 64;
// The page keeps its own view (its site configuration, the panel it shows,
// its connection) under this name in the shell, and reads it back when it is
// loaded again in the same run (the hidden window's page, released).
constexpr std::string_view kSessionHandlerName = "trovadexSession";
// 64 << 10 is 65,536 bytes. on_session applies it to the whole message, so the {op, state} wrapper
// counts along with the state itself.
constexpr std::size_t kMaxSessionBytes = 64 << 10;
// How long a notification may take the desktop's service to take.
constexpr gint kNotifyTimeoutMs = 3000;
// The web process's memory limit for its pressure levels, in MiB.
constexpr guint kWebMemoryLimitMiB = 120;
// How long the main window stays hidden before its page's web process is
// ended; TROVADEX_HIDDEN_PAGE_RELEASE_S overrides it (whole seconds).
constexpr guint kHiddenPageReleaseSeconds = 10;

// The toolkit parses its theme when the first widget is made, which is the
// web view, and the view has to exist before the page's process can start:
// the desktop's theme (20-55 ms) would hold that start back. Nothing the
// toolkit draws is seen that early (the page covers the window; the tray's
// menu pops up later), so the first parse is of an empty theme of the
// program's own, and the desktop's theme is parsed once the page's process
// is on its way. A theme the user names in the environment is parsed as
// before.
constexpr char kStartThemeName[] = "Trovadex-start";
// Set by init_toolkit when the settings were parsed under the start theme, and cleared by the
// first parse_desktop_theme. It is a plain bool, so it has to stay on the toolkit's thread.
bool start_theme_pending = false;

// Parses the desktop's theme in place of the start theme; once.
void parse_desktop_theme() {
  // The exchange clears the flag before the notification goes out. Dialogs, trays, menus and
  // browser windows all come through here first, and after the first call they return at this
  // test. When the user named a theme the flag was not set, and nothing is parsed again.
  if (!std::exchange(start_theme_pending, false)) return;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // The toolkit reads the theme's name again on this notification; the
    // environment no longer names the start theme.
    g_object_notify(G_OBJECT(settings), "gtk-theme-name");
  }
}

// The whole text has to be an unsigned number. "30" gives 30 and "0" is accepted as zero, while an
// empty value, "30s", "-1" or a number too large for guint gives the default of 10.
guint hidden_page_release_seconds() {
  const char* text = std::getenv("TROVADEX_HIDDEN_PAGE_RELEASE_S");
  if (text == nullptr || *text == '\0') return kHiddenPageReleaseSeconds;
  guint value = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  return ec == std::errc() && *end == '\0' ? value : kHiddenPageReleaseSeconds;
}

// The main window's page: the embedded front end, or, in a development build
// started with TROVADEX_DEV_SERVER=1, the page the front end's development
// server serves at the configuration's development address. The origin is
// the one page the shell treats as the front end.
struct MainPage {
  // page_is_local and decide_policy compare addresses with this, so it must have the form that
  // app::url_origin returns.
  std::string origin;
  // The address create_main_window loads first.
  std::string url;
};

MainPage main_page(const app::AppContext& context) {
  const char* dev = std::getenv("TROVADEX_DEV_SERVER");
  // Just the exact text "1" counts; "true" or "yes" leaves the embedded front end in place.
  const bool wanted = dev != nullptr && std::string_view(dev) == "1";
#if PX_DEV_FRONTEND
  if (wanted) return {app::url_origin(context.dev_url), std::string(context.dev_url)};
#else
  if (wanted) {
    // Before the log is up: a developer reads it where the program started.
    fmt::print(stderr,
               "TROVADEX_DEV_SERVER is set, but this build shows only its embedded front end "
               "(configure with -DPX_DEV_FRONTEND=ON)\n");
  }
#endif
  // The slash is put in here, so main_window.url is expected without a leading one: "index.html"
  // becomes the asset origin followed by "/index.html".
  return {std::string(app::kAssetOrigin),
          fmt::format("{}/{}", app::kAssetOrigin, context.main_window.url)};
}

// Presses on an element marked as drag region move the frameless window; a
// double press toggles maximise, as a title bar does.
constexpr std::string_view kDragScript = R"JS((() => {
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region]')) return;
    if (e.target.closest('button, a, input, select, textarea')) return;
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovadex;
    if (!h) return;
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    h.postMessage({ cmd, args: {} }).catch(() => {});
  }, true);
})();)JS";

// Reports the page's "--background" value now and whenever the document
// element's style changes (a theme is applied there).
constexpr std::string_view kBackgroundScript = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovadexBackground;
  const root = document.documentElement;
  if (!h || !root) return;
  let last = '';
  const report = () => {
    const value = getComputedStyle(root).getPropertyValue('--background').trim();
    if (value === '' || value === last) return;
    last = value;
    h.postMessage(value).catch(() => {});
  };
  new MutationObserver(report).observe(root, { attributes: true, attributeFilter: ['style', 'class'] });
  report();
})();)JS";

// Compact JSON text in which invalid UTF-8 is replaced by the replacement character. With the
// library's default handler such a string would throw, here in the middle of a reply or an event.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A thread owns the default context while it iterates it, so this is true for code that runs
// inside gtk_main or inside a function post() is running. Before the loop has started it is false
// on the main thread as well.
bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != 0;
}

// Runs fn on the main loop and waits for its outcome; on the main thread it
// runs at once. The wait only ends a hang of the window system.
template <typename R>
std::expected<R, std::string> on_main_loop(std::function<std::expected<R, std::string>()> fn) {
  // Waiting here on the loop's own thread would block the very loop that has to run fn.
  if (on_main_thread()) return fn();
  // Shared between the waiting caller and the posted function. std::function needs a copyable
  // closure, which a bare promise would prevent, and after a timeout the function may still run
  // and set a value nobody reads, so the promise has to outlive the caller.
  auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
  auto future = promise->get_future();
  GtkShell::post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  // Running out of time does not cancel fn; it still runs when the loop gets to it. Whatever fn
  // captures must therefore be owned by it and not borrowed from the caller's stack.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return std::unexpected("the window system did not answer");
  }
  return future.get();
}

// Rounds to the nearest whole pixel within 1 to 100000: 0.2 gives 1, 640.5 gives 641 and 1e9 gives
// 100000. NaN and infinity have no such pixel and give the minimum, which is used in that case
// alone.
int window_extent(double logical, int minimum) {
  if (!std::isfinite(logical)) return minimum;
  return static_cast<int>(std::lround(std::clamp(logical, 1.0, 100000.0)));
}

// The latest mouse press in the page's view, with its position on the screen. The page asks for a
// window drag in a message that arrives after the press event is over, and drag_main_window needs
// these values to start the move. The defaults hold until the first press.
struct Press {
  int button = 1;
  int x_root = 0;
  int y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
};

}  // namespace

// The body is JSON text carried as a string inside the reply, so the page parses twice: a body of
// {"a":1} travels as the string "{\"a\":1}". This lets a command's ready-made reply text pass
// through without being parsed here.
std::string page_reply_json(bool ok, std::string_view body_json_text) {
  Json reply;
  reply["ok"] = ok;
  reply["body"] = std::string(body_json_text);
  return dump(reply);
}

namespace {

// Both arguments go in as JSON string literals, so no payload text can end
// the call early.
std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  // The payload is serialised once more as a string, so dispatch receives JSON text and not an
  // object. The "?." makes the script do nothing in a page that has not set up the receiving
  // object.
  return fmt::format("window.__TROVADEX_SHELL__?.dispatch({}, {});", dump(Json(std::string(event))),
                     dump(Json(std::string(payload_json))));
}

}  // namespace

// Builds the same script that Impl::deliver evaluates, but starts from a Json value where deliver
// already holds the payload as text.
std::string event_script(std::string_view event, const Json& payload) {
  return dispatch_script(event, dump(payload));
}

namespace {

std::optional<double> number_in(std::string_view text, std::string_view suffix, double low,
                                double high) {
  // A suffix that is asked for is mandatory: with "%", the text "84%" gives 84 and a bare "84" is
  // refused.
  if (!suffix.empty()) {
    if (!text.ends_with(suffix)) return std::nullopt;
    text.remove_suffix(suffix.size());
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number has to use up the whole text, so "84x" and an empty text fail. The finite test is
  // needed because from_chars also reads "nan", and NaN would pass both range comparisons. The
  // bounds themselves are allowed.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads "#rrggbb", or three parts of hue, saturation and lightness such as "222 84% 5%", with
// blanks around either. Other CSS forms give nothing: "#fff" ends up as a single part, and "rgb(1
// 2 3)" splits into three parts that are not plain numbers.
std::optional<PageBackground> parse_page_background(std::string_view text) {
  // Measured before the blanks are trimmed, so padding counts towards the limit.
  if (text.size() > kMaxBackgroundText) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() == 7 && text[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = hex_digit(text[i + 1]);
      if (v[i] < 0) return std::nullopt;
    }
    // Two hex digits make a channel: "#1a2b3c" gives 1*16+10 = 26, 2*16+11 = 43 and 3*16+12 = 60.
    return PageBackground{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
  }
  std::vector<std::string_view> parts;
  // The text starts with a non-blank character on each round, because blanks are removed before
  // the loop and again at the end of its body. So each part has at least one character and the
  // loop moves forward.
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && !blank(text[end])) ++end;
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end);
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  }
  // An alpha value is refused here as well: "0 0% 0% / 0.5" splits into five parts.
  if (parts.size() != 3) return std::nullopt;
  auto hue = number_in(parts[0], "", 0, 360);
  auto saturation = number_in(parts[1], "%", 0, 100);
  auto lightness = number_in(parts[2], "%", 0, 100);
  if (!hue || !saturation || !lightness) return std::nullopt;
  // HSL to RGB as CSS Color 4 defines it.
  double s = *saturation / 100;
  double l = *lightness / 100;
  // Half the distance between the strongest and the weakest channel. It is zero for black, white
  // and zero saturation, where the three channels come out equal.
  double a = s * std::min(l, 1 - l);
  auto channel = [&](double n) {
    // Worked for "120 100% 25%": l is 0.25, a is 0.25 and hue/30 is 4. Red has k = 4, the bracket
    // gives 1, and 0.25 - 0.25 is 0. Green has k = 12 mod 12 = 0, the bracket is held at -1, and
    // 0.25 + 0.25 = 0.5 rounds to 128. Blue has k = 8 and gives 0. The result is #008000.
    double k = std::fmod(n + *hue / 30, 12);
    double value = l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
    return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
  };
  // The offsets 0, 8 and 4 belong to red, green and blue in that order; swapping two of them swaps
  // the colours.
  return PageBackground{channel(0), channel(8), channel(4)};
}

// Expects channels from 0 to 255, which both branches of parse_page_background produce. The result
// serves as CSS in paint_background and as the saved file's text, and the parser reads it back to
// the same colour.
std::string page_background_hex(PageBackground colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
}

// A file that cannot be read and a text that does not parse both end in the default colour, so a
// first start needs no special case. The newline written after the colour is trimmed by the
// parser.
PageBackground load_page_background(const std::filesystem::path& file) {
  auto text = px::read_file(file, kMaxBackgroundText);
  if (!text) return kDefaultPageBackground;
  return parse_page_background(*text).value_or(kDefaultPageBackground);
}

// Holds the shell's widgets and state, and is at the same time the ShellFacilities the plugins
// call. Its static functions are GTK and WebKit callbacks that get the Impl back from their data
// pointer. Those pointers are raw, so the widgets have to be gone, through destroy_windows, before
// the Impl is.
struct GtkShell::Impl final : ShellFacilities {
  // Set by the GtkShell constructor right after the Impl is made. The window and tray handlers are
  // given the shell through it.
  GtkShell* self = nullptr;
  const app::AppContext& context;
  GtkShellOptions options;
  // Initialised from context, so it has to stay declared after it: members are initialised in the
  // order of their declaration. The context is held by reference and must outlive the shell.
  const MainPage page = main_page(context);

  // Null before create_main_window and after destroy_windows; window_exists answers from this.
  GtkWidget* window = nullptr;
  // Belongs to the window that contains it, so no reference is held here. destroy_windows sets it
  // to null together with the window, and page_is_local relies on that.
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Made by the first paint_background and reloaded by later ones.
  GtkCssProvider* window_css = nullptr;
  // The colour painted last. on_background compares with it to tell a real change from a repeated
  // report.
  PageBackground background = kDefaultPageBackground;
  // The tray icons by id: the program's own ("main", with its menu) and any
  // the page made.
  struct TrayIcon {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    bool menu = false;
    // Works only together with menu: on_tray_button opens the menu on a left click when both are
    // set.
    bool menu_on_left = false;
  };
  // The transparent comparison lets the methods look an icon up by string_view without building a
  // string first.
  std::map<std::string, TrayIcon, std::less<>> trays;
  // One menu shared by the icons whose menu flag is set. Null until create_tray has built it.
  GtkWidget* tray_menu = nullptr;
  GdkPixbuf* window_icon = nullptr;
  // The events on their way to the page, kept while it does not run.
  PageEvents events;
  // Keeps the warning about dropped events to one for each spell without a page; page_gone sets it
  // back.
  bool events_dropped_logged = false;
  // The page's own record of its view (kSessionHandlerName), JSON text.
  std::optional<std::string> page_session;
  // Declared before the router, which holds a raw pointer to it. Members are destroyed in reverse
  // order, so the router goes first.
  std::unique_ptr<ShellPlugins> plugins;
  std::unique_ptr<app::CallRouter> router;
  // The page's menus over the main window, made when it first shows one.
  std::unique_ptr<GtkMenus> page_menus;
  // The dialogs the page opened, oldest first.
  std::vector<GtkWidget*> dialogs;
  // Both a restart and a plain exit(0) end with code 0. This flag is what tells them apart once
  // run() has returned.
  bool restart_asked = false;
  // This and maximized follow the window-state events, so they show what the window manager last
  // reported and not what was last asked for.
  bool minimized = false;
  bool maximized = false;
  // While the window is hidden, its page may be let go (release_hidden_page).
  guint release_timer = 0;
  // True from the moment the hidden page's process is ended until the window is shown again. It
  // keeps on_hide from planning a second release and tells on_show that a reload is due.
  bool page_released = false;
  guint release_delay_s = kHiddenPageReleaseSeconds;
  Press last_press;
  // Atomic because exit() may be called from another thread than the one that reads it in run().
  std::atomic<int> exit_code{0};

  // The in-app browser's windows, by label; touched on the main thread only.
  // Each has a web view of its own with its own content manager, which has
  // no script message handler: its pages cannot reach the program.
  struct BrowserWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool minimized = false;
  };
  std::map<std::string, BrowserWindow, std::less<>> browsers;

  std::unique_ptr<BrowserWindows> browser_windows;

  // The pointer leads into the map. Adding or removing other windows does not move it, but the
  // "destroy" handler erases the entry, so it must not be kept past the end of its window.
  const BrowserWindow* browser(std::string_view label) const {
    auto it = browsers.find(label);
    return it == browsers.end() ? nullptr : &it->second;
  }

  // Runs on the main loop, called by GtkBrowserWindows once it has seen that the web context
  // exists. The label is the key by which the callbacks below find the window again, hence the
  // refusal of a second window with the same one.
  std::expected<void, std::string> create_browser(const BrowserWindowSpec& spec) {
    parse_desktop_theme();
    if (browsers.contains(spec.label)) {
      return std::unexpected(fmt::format("a window with label `{}` already exists", spec.label));
    }
    // The shell's own web context, so the window keeps the web view's default
    // network settings and website data; the content manager is its own.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Both properties can be given only at construction, which is why g_object_new is used and no
    // setter is called afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", manager, nullptr));
    g_object_unref(manager);  // the view holds it
    if (view == nullptr) return std::unexpected("cannot create the web view");
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), window_extent(spec.width, 1),
                                window_extent(spec.height, 1));
    // The minimum size is requested on the view and not on the window, so the user cannot shrink
    // the page's area below it. The default size above is only where the window starts.
    gtk_widget_set_size_request(GTK_WIDGET(view), window_extent(spec.min_width, 1),
                                window_extent(spec.min_height, 1));
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    if (window_icon != nullptr) gtk_window_set_icon(GTK_WINDOW(win), window_icon);
    using Target = std::pair<Impl*, std::string>;
    auto connect = [&](const char* signal, GCallback callback) {
      // Each connection gets its own Target holding a copy of the label, freed when the closure is
      // dropped. The label thus stays readable while the window is being destroyed, even after its
      // table entry has gone.
      g_signal_connect_data(
          win, signal, callback, new Target(this, spec.label),
          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
    };
    // Its close and its focus mean what the window event handler says, as
    // the main window's do.
    connect("delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
              auto* t = static_cast<Target*>(data);
              // The two sides count the opposite way: the handler returns true when the close may
              // go on, while the toolkit wants FALSE for that. FALSE lets it destroy the window,
              // which then runs the "destroy" handler below; TRUE keeps the window.
              return tray::on_window_event(*t->first->self, t->second,
                                           tray::WindowEvent::CloseRequested)
                         ? FALSE
                         : TRUE;
            }));
    connect("focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
              auto* t = static_cast<Target*>(data);
              // The handler's result is not needed for focus. FALSE lets the toolkit's own focus
              // handling continue.
              tray::on_window_event(*t->first->self, t->second, tray::WindowEvent::Focused);
              return FALSE;
            }));
    connect("focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
              auto* t = static_cast<Target*>(data);
              tray::on_window_event(*t->first->self, t->second, tray::WindowEvent::Unfocused);
              return FALSE;
            }));
    connect("window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
              auto* t = static_cast<Target*>(data);
              // Looked up by label on each event, since an event can arrive when the table has no
              // entry for the window.
              auto it = t->first->browsers.find(t->second);
              if (it != t->first->browsers.end()) {
                it->second.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
              }
              return FALSE;
            }));
    // Bookkeeping only: a window closed by any means leaves the table.
    connect("destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
              auto* target = static_cast<Target*>(data);
              target->first->browsers.erase(target->second);
            }));
    // Entered before the window is shown, so that the state events that follow the showing find
    // their entry.
    browsers[spec.label] = BrowserWindow{win, view};
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(view, spec.url.c_str());
    return {};
  }

  Impl(const app::AppContext& c, GtkShellOptions o) : context(c), options(std::move(o)) {}

  // Decides whether the page now in the view is the front end. Calls, the background report, the
  // page's record, event delivery and the release of a hidden page all depend on it. A view that
  // has no address yet counts as not local.
  bool page_is_local() const {
    if (web_view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(web_view);
    return uri != nullptr && app::url_origin(uri) == page.origin;
  }

  // --- page requests -------------------------------------------------------

  static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    // The scheme alone is not enough: the address must also have the asset origin. Another host
    // under the same scheme gets the 404 below, just like a path the table does not know.
    if (uri != nullptr && app::url_origin(uri) == app::kAssetOrigin && path != nullptr) {
      asset = AssetTable::embedded().load(path);
    }
    int status = 200;
    std::string_view type;
    GBytes* bytes = nullptr;
    if (asset) {
      type = asset->mime_type;
      // The bytes move to the heap because the GBytes points into the vector without copying it,
      // and the stream may still be read after this function has returned. The free function
      // deletes the vector when the last reference goes.
      auto* raw = new std::vector<unsigned char>(std::move(asset->bytes));
      bytes = g_bytes_new_with_free_func(
          raw->data(), raw->size(),
          [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, raw);
    } else {
      status = 404;
      type = "text/plain";
      // Static storage, because g_bytes_new_static keeps the pointer. The size leaves out the
      // terminating zero, so 9 bytes are sent.
      static constexpr char kNotFound[] = "not found";
      bytes = g_bytes_new_static(kNotFound, sizeof(kNotFound) - 1);
    }
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          status == 200 ? "OK" : "Not Found");
    std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_set_content_type(headers, content_type.c_str(), nullptr);
    // The response takes over the headers, which is why they are not freed with the other objects
    // below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop this function's own references. The response holds the stream and the stream
    // holds the bytes, so the data lives as long as WebKit needs it.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the embedded front end may be shown: every navigation of the main
  // frame or a sub-frame to another origin is refused, and pages cannot open
  // windows of their own.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    // TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default
    // handling, which lets the load go ahead.
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Decisions about responses go the default way; the destination was already judged when the
    // navigation was asked for.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // The two about: pages are named in full because they do not carry the front end's origin, yet
    // frames and new documents start from them.
    bool local = app::url_origin(target) == impl->page.origin || target == "about:blank" ||
                 target == "about:srcdoc";
    // With foreign navigation allowed the page may load, but it still does not count as the front
    // end: page_is_local compares the origin and goes on refusing its calls and events.
    if (local || impl->self->allow_foreign_.load()) return FALSE;
    // Only the origin is logged, which keeps paths and queries out of the log.
    PX_WARN(kGtkShellLog, "Refused navigation to {}", app::url_origin(target));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Owns a reference to each of the two objects, given back by the deleter set in on_message. The
  // script context is kept because the answer's value has to be built in it.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };

  static void answer_page(std::shared_ptr<PendingReply> pending, bool ok, std::string body) {
    // Commands may finish on a worker thread, while script values and replies belong to the main
    // thread. The closure holds its own share of pending, so the reply object lives until the
    // answer has been given.
    GtkShell::post([pending, ok, body = std::move(body)] {
      std::string text = page_reply_json(ok, body);
      JSCValue* value = jsc_value_new_from_json(pending->js, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    });
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    // Checks the message's form, then hands the call on. TRUE means the reply is taken care of,
    // possibly after this handler has returned; the references taken below make that later answer
    // possible. Each way out either answers at once or passes pending on to route().
    auto* impl = static_cast<Impl*>(data);
    auto pending = std::shared_ptr<PendingReply>(
        new PendingReply{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
        [](PendingReply* p) {
          // The last holder may be a worker thread; WebKit objects are
          // released on the main thread only.
          auto release = [p] {
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->js);
            delete p;
          };
          if (on_main_thread())
            release();
          else
            GtkShell::post(release);
        });
    char* json_text = jsc_value_to_json(value, 0);
    // A null text is treated as empty. It then fails the parse and is answered as a malformed
    // message.
    std::string text = json_text ? json_text : "";
    g_free(json_text);
    if (text.size() > kMaxMessageBytes) {
      answer_page(pending, false, dump(Json("the message is too large")));
      return TRUE;
    }
    // With exceptions turned off, text that is not JSON yields a discarded value, which is not an
    // object and so falls into the refusal below.
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      answer_page(pending, false, dump(Json("the message must be {cmd, args}")));
      return TRUE;
    }
    std::string name = message["cmd"];
    Json args = message.contains("args") ? message["args"] : Json::object();
    // Missing args and an explicit null both become an empty object, so commands see the same
    // input for a call without arguments.
    if (args.is_null()) args = Json::object();
    impl->route(std::move(name), std::move(args), pending);
    return TRUE;
  }

  // The page's call goes the way every shell's does (app::CallRouter); only
  // its answer is this shell's: {ok, body} on the main loop.
  void route(std::string name, Json args, std::shared_ptr<PendingReply> pending) {
    app::Call call;
    call.name = std::move(name);
    call.payload = std::move(args);
    call.window = std::string(kMainWindow);
    // The two callbacks take different forms: success brings reply text that is already JSON,
    // failure brings a Json value that is serialised here. Either may run later and on another
    // thread, since answer_page posts to the loop.
    call.resolver = app::Resolver(
        [pending](std::string reply_text) { answer_page(pending, true, std::move(reply_text)); },
        [pending](Json value) { answer_page(pending, false, dump(value)); });
    // Copied because call is moved away in the next step and the name is still wanted for the
    // warning.
    const std::string called = call.name;
    auto refused = router->route(std::move(call), page_is_local());
    // No refusal means that the resolver now owes the answer. A refusal is answered below, so the
    // page's promise settles in that case too.
    if (!refused) return;
    if (refused->reason == app::Refusal::Reason::NotFrontEnd) {
      PX_WARN(kGtkShellLog, "Refused command {} from a page that is not the front end", called);
    }
    answer_page(pending, false, dump(Json(refused->text)));
  }

  // --- the page's background ---------------------------------------------

  std::optional<std::filesystem::path> background_file() const {
    // Without a window state file there is no place beside it for the colour. The start then uses
    // the default, and on_background paints a new colour without saving it.
    if (!options.window_state_file) return std::nullopt;
    return options.window_state_file->parent_path() / kBackgroundFileName;
  }

  // The window and the web view show the colour wherever the page has not
  // painted yet: before its first frame and while it starts its process.
  void paint_background(PageBackground colour) {
    // Either widget may still be missing: a null view or window is skipped, and the colour is
    // remembered all the same.
    background = colour;
    // Channels go from 0-255 to 0-1, so 51 becomes 0.2. The divisor is floating point because an
    // integer division would turn values below 255 into 0.
    GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
    if (web_view != nullptr) webkit_web_view_set_background_color(web_view, &rgba);
    if (window == nullptr) return;
    // The provider is attached to the window once. Later calls load new text into it, which
    // replaces the old rule where a new provider would add one more on each change of theme.
    if (window_css == nullptr) {
      window_css = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                     GTK_STYLE_PROVIDER(window_css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // The image is switched off because a theme's background image would be drawn over the colour.
    // The doubled braces are fmt's way of writing single ones.
    std::string css = fmt::format("window {{ background-color: {}; background-image: none; }}",
                                  page_background_hex(colour));
    gtk_css_provider_load_from_data(window_css, css.c_str(), -1, nullptr);
  }

  static gboolean on_background(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The page is answered first, with null, so its promise settles whatever becomes of the
    // colour.
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    // Only the embedded front end decides the window's colour.
    if (!impl->page_is_local() || !jsc_value_is_string(value)) return TRUE;
    char* text = jsc_value_to_string(value);
    auto colour = parse_page_background(text ? text : "");
    g_free(text);
    // The page's script reports again after each load. Comparing the parsed colours keeps a
    // repeated value from rewriting the file, even when it is spelled differently: "0 0% 0%"
    // equals "#000000".
    if (!colour || *colour == impl->background) return TRUE;
    impl->paint_background(*colour);
    if (auto file = impl->background_file()) {
      std::error_code ec;
      // The error is not looked at here: if the folder is missing afterwards, the write fails and
      // logs the reason.
      std::filesystem::create_directories(file->parent_path(), ec);
      if (auto written = px::write_file_atomic(*file, page_background_hex(*colour) + "\n");
          !written) {
        PX_WARN(kGtkShellLog, "Failed to save the window background: {}",
                written.error().message());
      }
    }
    return TRUE;
  }

  // --- events to the page --------------------------------------------------

  // Hands one event to the page now; only the embedded front end gets any.
  void deliver(const PageEvent& event) {
    // The origin is tested at the moment of delivery, because the view may have moved to another
    // page since the event was sent. The script's result and errors are not waited for.
    if (!page_is_local()) return;
    std::string script = dispatch_script(event.name, event.payload_json);
    webkit_web_view_evaluate_javascript(web_view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void emit_now(std::string_view name, std::string payload_json) {
    // PageEvents decides what happens to the event: it is delivered now or held for the next page,
    // and it reports when older ones had to go to make room. This has to run on the main thread,
    // where the page's state changes too.
    auto emitted = events.emit(name, payload_json);
    if (emitted.dropped > 0 && !std::exchange(events_dropped_logged, true)) {
      PX_WARN(kGtkShellLog, "Events kept for the page exceed their bound; the oldest are dropped");
    }
    if (emitted.deliver) deliver(PageEvent{std::string(name), std::move(payload_json)});
  }

  // No page runs until the next one has loaded.
  void page_gone() {
    // Called when a new load starts, when the web process ends and when a hidden page is let go.
    // From here on emitted events are kept and not sent into a page that cannot run them.
    events.page_gone();
    events_dropped_logged = false;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    // A reload counts as the end of the old page, since its script listeners go with it. The
    // finish is passed on for the front end alone, so that a foreign page does not count as one
    // that can take events.
    if (event == WEBKIT_LOAD_STARTED) d->page_gone();
    if (event == WEBKIT_LOAD_FINISHED && d->page_is_local()) d->events.page_loaded();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data) {
    static_cast<Impl*>(data)->page_gone();
  }

  // --- the page's own record ----------------------------------------------

  static gboolean on_session(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    // Answers {op: "get"} with the stored state, or null when there is none, and {op: "put",
    // state} by replacing the whole record. The record lives in memory, so it survives a reload of
    // the page but not the end of the program.
    auto* impl = static_cast<Impl*>(data);
    JSCContext* js = jsc_value_get_context(value);
    auto answer = [&](const std::string& json_text) {
      JSCValue* out = jsc_value_new_from_json(js, json_text.c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
    };
    if (!impl->page_is_local()) {
      webkit_script_message_reply_return_error_message(reply, "not the front end");
      return TRUE;
    }
    char* json_text = jsc_value_to_json(value, 0);
    std::string text = json_text ? json_text : "";
    g_free(json_text);
    // Text over the limit is not parsed at all. It becomes a JSON null, which has no op and
    // therefore ends in the last branch, where the size is tested once more to choose the right
    // message.
    Json message = text.size() <= kMaxSessionBytes ? Json::parse(text, nullptr, false) : Json();
    const std::string op = message.is_object() ? message.value("op", "") : "";
    if (op == "get") {
      answer(impl->page_session.value_or("null"));
    } else if (op == "put" && message.contains("state")) {
      // The state is stored as text and not interpreted; a later "get" hands it back as it was
      // serialised here.
      impl->page_session = dump(message["state"]);
      answer("null");
    } else {
      webkit_script_message_reply_return_error_message(
          reply, text.size() > kMaxSessionBytes ? "the record is too large"
                                                : "the message must be {op: get} or {op: put, state}");
    }
    return TRUE;
  }

  // --- ShellFacilities ------------------------------------------------------

  std::optional<std::filesystem::path> folder(BaseDirectory dir) const override {
    namespace fs = std::filesystem;
    // A user may have no such folder configured, in which case GLib gives null. That is passed on
    // as "no folder" and not as an empty path.
    auto special = [](GUserDirectory which) -> std::optional<fs::path> {
      const char* p = g_get_user_special_dir(which);
      if (p == nullptr || *p == '\0') return std::nullopt;
      return fs::path(p);
    };
    // The program's own folders exist only after px's paths have been initialised; before that the
    // answer is "no folder".
    auto app = [](px::PathResult (*get)()) -> std::optional<fs::path> {
      if (!px::paths_initialized()) return std::nullopt;
      auto p = get();
      return p ? std::optional(*p) : std::nullopt;
    };
    auto executable_dir = []() -> std::optional<fs::path> {
      auto exe = platform::current_executable();
      return exe ? std::optional(exe->parent_path()) : std::nullopt;
    };
    switch (dir) {
      case BaseDirectory::Audio: return special(G_USER_DIRECTORY_MUSIC);
      case BaseDirectory::Cache: return fs::path(g_get_user_cache_dir());
      case BaseDirectory::Config: return fs::path(g_get_user_config_dir());
      case BaseDirectory::Data:
      case BaseDirectory::LocalData: return fs::path(g_get_user_data_dir());
      case BaseDirectory::Document: return special(G_USER_DIRECTORY_DOCUMENTS);
      case BaseDirectory::Download: return special(G_USER_DIRECTORY_DOWNLOAD);
      case BaseDirectory::Picture: return special(G_USER_DIRECTORY_PICTURES);
      case BaseDirectory::Public: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
      case BaseDirectory::Video: return special(G_USER_DIRECTORY_VIDEOS);
      case BaseDirectory::Resource: {
        auto exe = executable_dir();
        if (!exe) return std::nullopt;
        std::error_code ec;
        // Resources beside the executable win, as in a build tree. Otherwise the installed layout
        // is assumed: /opt/app/bin/trovadex leads to /opt/app/share/trovadex/resources, which is
        // returned without a test that it exists.
        if (fs::is_directory(*exe / "resources", ec)) return *exe / "resources";
        return exe->parent_path() / "share" / "trovadex" / "resources";
      }
      case BaseDirectory::Temp: return fs::path(g_get_tmp_dir());
      case BaseDirectory::AppConfig: return app(&px::config_dir);
      case BaseDirectory::AppData:
      case BaseDirectory::AppLocalData: return app(&px::app_data_dir);
      case BaseDirectory::AppCache: return app(&px::cache_dir);
      case BaseDirectory::AppLog: return app(&px::logs_dir);
      case BaseDirectory::Desktop: return special(G_USER_DIRECTORY_DESKTOP);
      case BaseDirectory::Executable: return executable_dir();
      case BaseDirectory::Font: return fs::path(g_get_user_data_dir()) / "fonts";
      case BaseDirectory::Home: return fs::path(g_get_home_dir());
      case BaseDirectory::Runtime: return fs::path(g_get_user_runtime_dir());
      case BaseDirectory::Template: return special(G_USER_DIRECTORY_TEMPLATES);
    }
    return std::nullopt;
  }

  std::string shell_version() const override {
    // These functions report the WebKitGTK library loaded at run time, which can be newer than the
    // headers the program was built with.
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
  }

  void emit(std::string_view event, const Json& payload) override {
    emit_now(event, dump(payload));
  }
  bool window_exists(std::string_view label) const override {
    // Covers the browser windows as well, unlike GtkShell::window_exists, which knows the main
    // window alone.
    return (label == kMainWindow && window != nullptr) || browser(label) != nullptr;
  }
  void listen(std::string_view event) override {
    // A new listener gets what was kept for it straight away, in the order PageEvents returns it.
    for (const auto& due : events.listen(event)) deliver(due);
  }
  void unlisten(std::string_view event) override { events.unlisten(event); }

  GtkWindow* parent_window() const {
    // A hidden main window is not used as a parent. A dialog opened while the program sits in the
    // tray then stands on its own and is not tied to a window nobody sees.
    return window != nullptr && gtk_widget_get_visible(window) ? GTK_WINDOW(window) : nullptr;
  }

  // Keeps the dialog in the list while it is open; done runs once with its
  // response.
  void run_dialog(GtkWidget* dialog, std::function<void(GtkDialog*, int)> done) {
    // Returns as soon as the dialog is shown; the outcome comes later through done, on the main
    // loop.
    if (window_icon != nullptr) gtk_window_set_icon(GTK_WINDOW(dialog), window_icon);
    dialogs.push_back(dialog);
    using Done = std::pair<Impl*, std::function<void(GtkDialog*, int)>>;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* pending = static_cast<Done*>(data);
          auto& list = pending->first->dialogs;
          // Taken off the list before done runs. destroy_windows loops until the list is empty,
          // and open_dialog must not hand out a dialog that has already been answered.
          list.erase(std::remove(list.begin(), list.end(), GTK_WIDGET(d)), list.end());
          // Emptying the stored callback is what makes done run once, should another response
          // arrive. The dialog is destroyed only after the call, because the file dialog's
          // callback still reads the chosen files from it.
          auto fn = std::exchange(pending->second, nullptr);
          if (fn) fn(d, response);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Done(this, std::move(done)),
        [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  void message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> done) override {
    parse_desktop_theme();
    // A kind other than "warning" or "error" is shown as information.
    GtkMessageType type = spec.kind == "warning" ? GTK_MESSAGE_WARNING
                          : spec.kind == "error" ? GTK_MESSAGE_ERROR
                                                 : GTK_MESSAGE_INFO;
    // The message is passed through "%s" because this argument is a printf format; a "%" in the
    // text would otherwise be read as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               type, GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog),
                         spec.title.empty() ? context.product_name.data() : spec.title.c_str());
    if (spec.cancel_label) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.empty() ? "Ok" : spec.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Just the OK button counts as yes. Cancel, closing the dialog and the cancel sent by
    // destroy_windows all report false.
    run_dialog(dialog, [done](GtkDialog*, int response) { done(response == GTK_RESPONSE_OK); });
  }

  void file_dialog(const FileDialogSpec& spec,
                   std::function<void(std::vector<std::filesystem::path>)> done) override {
    parse_desktop_theme();
    // Saving takes precedence: with both save and directory set, a save dialog opens.
    GtkFileChooserAction action = spec.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = spec.title.empty() ? (spec.save ? "Save" : "Open") : spec.title.c_str();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title, parent_window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
        spec.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (spec.default_path) {
      std::error_code ec;
      // An existing folder is simply opened. For saving, "/data/out.txt" opens /data and puts
      // out.txt in the name field, since the file need not exist yet. For opening, the file itself
      // is selected.
      if (std::filesystem::is_directory(*spec.default_path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, spec.default_path->c_str());
      } else if (spec.save) {
        if (spec.default_path->has_parent_path()) {
          gtk_file_chooser_set_current_folder(chooser, spec.default_path->parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, spec.default_path->filename().c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, spec.default_path->c_str());
      }
    }
    for (const auto& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // Extensions come without a dot: "txt" becomes the pattern "*.txt", while "*" stays as it
        // is and matches everything.
        gtk_file_filter_add_pattern(filter, (ext == "*" ? std::string("*") : "*." + ext).c_str());
      }
      // The chooser takes over the new filter's floating reference, so nothing is released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    run_dialog(dialog, [done](GtkDialog* d, int response) {
      std::vector<std::filesystem::path> chosen;
      // A cancelled or closed dialog gives an empty list, and done runs in that case too, so the
      // caller is not left waiting.
      if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
        for (GSList* f = files; f != nullptr; f = f->next) {
          chosen.emplace_back(static_cast<char*>(f->data));
          // The names and the list are separate allocations. Each name is freed once its path has
          // been made, and the list nodes go afterwards.
          g_free(f->data);
        }
        g_slist_free(files);
      }
      done(std::move(chosen));
    });
  }

  // The desktop's notification service (org.freedesktop.Notifications on the
  // session bus).
  std::expected<std::uint32_t, std::string> notify(const NotificationSpec& spec) override {
    // Blocks the calling thread until the desktop answers, at most kNotifyTimeoutMs for the call
    // itself.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      std::string text = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return std::unexpected(fmt::format("Failed to show the notification: {}", text));
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(std::string(context.identifier).c_str()));
    const std::string app_name(context.product_name);
    // The 0 stands for a new notification that replaces none, and the -1 leaves the display time
    // to the desktop. Building the parameters uses up both builders, and the call takes over the
    // floating variant, so neither is freed here. An answer that is not a single unsigned number
    // comes back as an error.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, spec.icon.c_str(),
                      spec.title.c_str(), spec.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (answer == nullptr) {
      std::string text = error ? error->message : "no answer";
      if (error) g_error_free(error);
      return std::unexpected(fmt::format("Failed to show the notification: {}", text));
    }
    guint32 id = 0;
    g_variant_get(answer, "(u)", &id);
    g_variant_unref(answer);
    // The number the desktop gave the notification; close_notification takes the same one.
    return id;
  }

  void close_notification(std::uint32_t id) override {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    // Sent without waiting for an answer, so a notification that has already gone causes neither a
    // delay nor an error here.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kNotifyTimeoutMs, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* tray_of(std::string_view id) const {
    // An unknown id gives null, which the tooltip, title and visibility setters below take as
    // nothing to do.
    auto it = trays.find(id);
    return it == trays.end() ? nullptr : it->second.icon;
  }

  // The program's own picture, decoded once per icon.
  static GdkPixbuf* decode_png(std::span<const unsigned char> png) {
    // Returns a reference that belongs to the caller, or null when the bytes are not a complete
    // PNG picture.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the picture it hands out. Without a reference of its own it would go when
      // the loader is released below.
      if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else if (loader != nullptr) {
      // A loader has to be closed before its last reference goes, also after a failed write.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (loader != nullptr) g_object_unref(loader);
    return pixbuf;
  }

  void on_tray_button(const std::string& id, GdkEventButton* event) {
    auto it = trays.find(id);
    if (it == trays.end()) return;
    const bool left = event->button == 1;
    // With the menu on the left button, the menu opens on the release, and the other left button
    // events end here too. They must not reach the handler below, or one click would open the menu
    // and also act on the window.
    if (left && it->second.menu_on_left && it->second.menu) {
      if (event->type == GDK_BUTTON_RELEASE) {
        gtk_menu_popup_at_pointer(GTK_MENU(tray_menu), reinterpret_cast<GdkEvent*>(event));
      }
      return;
    }
    // Only the program's own icon brings the window back; the page's icons
    // only show what the page set.
    if (id != tray::kTrayId) return;
    tray::TrayIconEvent icon_event;
    // Buttons 1 and 3 are left and right; another number is reported as the middle one.
    icon_event.button = left                 ? tray::MouseButton::Left
                        : event->button == 3 ? tray::MouseButton::Right
                                             : tray::MouseButton::Middle;
    // The toolkit sends a double press in addition to the ordinary press and release events, so
    // the handler sees a double click among normal ones. Triple presses and other types are
    // dropped.
    if (event->type == GDK_2BUTTON_PRESS) {
      icon_event.kind = tray::TrayIconEvent::Kind::DoubleClick;
    } else if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
      icon_event.state =
          event->type == GDK_BUTTON_RELEASE ? tray::ButtonState::Up : tray::ButtonState::Down;
    } else {
      return;
    }
    tray::on_tray_icon_event(*self, icon_event);
  }

  // The picture is borrowed: the icon takes its own reference, and callers release theirs. The
  // icon's reference is kept in trays and given up by tray_remove.
  std::expected<void, std::string> add_tray(std::string_view id, GdkPixbuf* pixbuf, bool menu) {
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (icon == nullptr) return std::unexpected("cannot create the status icon");
    gtk_status_icon_set_name(icon, std::string(id).c_str());
    using Target = std::pair<Impl*, std::string>;
    auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
      auto* t = static_cast<Target*>(data);
      t->first->on_tray_button(t->second, event);
      // FALSE lets the status icon go on with its own handling, which is where the "popup-menu"
      // signal comes from.
      return FALSE;
    };
    auto connect = [&](const char* signal, GCallback callback) {
      g_signal_connect_data(
          icon, signal, callback, new Target(this, std::string(id)),
          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
    };
    connect("button-press-event", G_CALLBACK(on_button));
    connect("button-release-event", G_CALLBACK(on_button));
    connect("popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
              auto* t = static_cast<Target*>(data);
              // The flags are read at the moment of the click, so a change by tray_set_menu takes
              // effect without connecting the signal again.
              auto it = t->first->trays.find(t->second);
              if (it != t->first->trays.end() && it->second.menu && t->first->tray_menu) {
                // Without an event of its own, the toolkit takes the one it is handling now.
                gtk_menu_popup_at_pointer(GTK_MENU(t->first->tray_menu), nullptr);
              }
            }));
    trays[std::string(id)] = TrayIcon{icon, menu, false};
    gtk_status_icon_set_visible(icon, TRUE);
    return {};
  }

  bool tray_exists(std::string_view id) const override { return tray_of(id) != nullptr; }

  std::expected<void, std::string> tray_create(std::string_view id,
                                               const TrayOptions& spec) override {
    parse_desktop_theme();
    // An icon created without a picture shows the program's own.
    GdkPixbuf* pixbuf = spec.icon ? decode_png(*spec.icon) : decode_png(tray::tray_icon_png());
    if (pixbuf == nullptr) return std::unexpected("the icon is not a PNG picture");
    auto made = add_tray(id, pixbuf, spec.menu);
    g_object_unref(pixbuf);
    if (!made) return made;
    tray_set_tooltip(id, spec.tooltip);
    tray_set_title(id, spec.title);
    // Set last because add_tray makes the entry with this flag off.
    trays[std::string(id)].menu_on_left = spec.show_menu_on_left_click;
    return {};
  }

  void tray_remove(std::string_view id) override {
    auto it = trays.find(id);
    if (it == trays.end()) return;
    // Hidden first, so the icon leaves the panel even if something else still holds a reference to
    // it.
    gtk_status_icon_set_visible(it->second.icon, FALSE);
    g_object_unref(it->second.icon);
    // id may be a view of this very key, as it is when destroy_windows calls, so it must not be
    // read after the erase.
    trays.erase(it);
  }

  void tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) override {
    // Null removes the tooltip; the title below is cleared with an empty text instead.
    if (auto* icon = tray_of(id)) gtk_status_icon_set_tooltip_text(icon, text ? text->c_str() : nullptr);
  }
  void tray_set_title(std::string_view id, const std::optional<std::string>& text) override {
    if (auto* icon = tray_of(id)) gtk_status_icon_set_title(icon, text ? text->c_str() : "");
  }
  void tray_set_visible(std::string_view id, bool visible) override {
    if (auto* icon = tray_of(id)) gtk_status_icon_set_visible(icon, visible);
  }
  std::expected<void, std::string> tray_set_icon(
      std::string_view id, const std::optional<std::vector<unsigned char>>& png) override {
    GtkStatusIcon* icon = tray_of(id);
    if (icon == nullptr) return std::unexpected("tray icon not found");
    // Passing no picture puts the program's own back.
    GdkPixbuf* pixbuf = png ? decode_png(*png) : decode_png(tray::tray_icon_png());
    if (pixbuf == nullptr) return std::unexpected("the icon is not a PNG picture");
    gtk_status_icon_set_from_pixbuf(icon, pixbuf);
    g_object_unref(pixbuf);
    return {};
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  void tray_set_menu(std::string_view id, bool menu) override {
    // Turns the shared menu on or off for this icon; the menu itself is not touched.
    if (auto it = trays.find(id); it != trays.end()) it->second.menu = menu;
  }
  void tray_set_show_menu_on_left_click(std::string_view id, bool on_left) override {
    if (auto it = trays.find(id); it != trays.end()) it->second.menu_on_left = on_left;
  }

  std::expected<void, std::string> open_url(const std::string& url) override {
    return platform::system_opener().open_url(url);
  }

  // The file manager's own "show this item" where the desktop offers it,
  // else the folder that holds the item.
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    // Asks the desktop's file manager first and waits for its answer. No session bus, no such
    // service, an error or a timeout all lead on to opening the parent folder.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GFile* file = g_file_new_for_path(path.c_str());
      char* uri = g_file_get_uri(file);
      g_object_unref(file);
      const char* uris[] = {uri, nullptr};
      // "^as" reads a null-terminated array of C strings and copies it into the variant, so uri
      // can be freed right after the call.
      GVariant* answer = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, nullptr);
      g_free(uri);
      g_object_unref(bus);
      if (answer != nullptr) {
        g_variant_unref(answer);
        return {};
      }
    }
    return platform::system_opener().open_path(path.parent_path());
  }

  MainWindowFacts main_window() const override {
    // Without a window the result carries just the two state flags and a scale of 1; the other
    // facts keep their defaults.
    MainWindowFacts facts;
    facts.maximized = maximized;
    facts.minimized = minimized;
    facts.scale = window ? gtk_widget_get_scale_factor(window) : 1;
    if (window == nullptr) return facts;
    GtkWindow* win = GTK_WINDOW(window);
    facts.visible = gtk_widget_get_visible(window) != 0;
    facts.focused = gtk_window_is_active(win) != 0;
    facts.decorated = gtk_window_get_decorated(win) != 0;
    const char* title = gtk_window_get_title(win);
    facts.title = title ? title : "";
    gtk_window_get_size(win, &facts.width, &facts.height);
    gtk_window_get_position(win, &facts.x, &facts.y);
    // Runs last on the same facts, so what it fills in prevails over the toolkit's values above.
    read_window_state(win, facts);
    return facts;
  }
  void close_main_window() override {
    // Asks the same handler as a close from the title bar. The returned verdict is not used, so
    // whatever happens to the window happens inside the handler.
    tray::on_window_event(*self, kMainWindow, tray::WindowEvent::CloseRequested);
  }
  // This and the methods for maximising, dragging and resizing use the window without testing it,
  // so they are meant for the time between create_main_window and destroy_windows.
  void minimize_main_window() override { gtk_window_iconify(GTK_WINDOW(window)); }
  void maximize_main_window(bool maximize) override {
    if (maximize)
      gtk_window_maximize(GTK_WINDOW(window));
    else
      gtk_window_unmaximize(GTK_WINDOW(window));
  }
  void drag_main_window() override {
    // The window manager takes over the drag from the press that started it, so it needs that
    // press's button, screen position and time. By now the event itself is gone, hence the copy
    // kept by on_press.
    gtk_window_begin_move_drag(GTK_WINDOW(window), last_press.button, last_press.x_root,
                               last_press.y_root, last_press.time);
  }
  void resize_main_window(int width, int height) override {
    gtk_window_resize(GTK_WINDOW(window), width, height);
  }
  std::optional<MonitorFacts> monitor(bool current) const override {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* found = nullptr;
    // The widget has no native window until it is realised. Then, or when current is false, the
    // primary monitor is taken, else the first one, and with no monitor at all there is no answer.
    if (current && gtk_widget_get_window(window) != nullptr) {
      found = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
    }
    if (found == nullptr) found = gdk_display_get_primary_monitor(display);
    if (found == nullptr) found = gdk_display_get_monitor(display, 0);
    if (found == nullptr) return std::nullopt;
    return monitor_facts(found);
  }
  std::vector<MonitorFacts> monitors() const override {
    return display_monitors(gtk_widget_get_display(window));
  }
  std::optional<std::pair<double, double>> cursor_position() const override {
    return pointer_position(gtk_widget_get_display(window));
  }
  std::vector<std::string> window_labels() const override {
    // The main window's label comes first, whether or not the window exists; the browser labels
    // follow in the map's sorted order.
    std::vector<std::string> labels{std::string(kMainWindow)};
    for (const auto& [label, w] : browsers) labels.push_back(label);
    return labels;
  }
  bool prefers_dark() const override { return desktop_prefers_dark(); }
  std::optional<WebViewFacts> find_web_view(std::string_view label) const override {
    if (label == kMainWindow) return web_view_facts(GTK_WIDGET(web_view));
    const BrowserWindow* w = browser(label);
    if (w == nullptr) return std::nullopt;
    return web_view_facts(GTK_WIDGET(w->view));
  }
  void toggle_inspector() override { toggle_web_inspector(web_view); }
  GtkMenus& menus() {
    // Made on first use, because it takes the window and the view, which exist only after
    // create_main_window. destroy_windows drops it before those two go.
    if (!page_menus) {
      page_menus = std::make_unique<GtkMenus>(
          GTK_WINDOW(window), web_view,
          [this](std::uint64_t key) { plugins->menu_item_activated(key); });
    }
    return *page_menus;
  }
  std::expected<void, std::string> popup_menu(
      const std::vector<MenuEntry>& items, std::optional<std::pair<double, double>> at) override {
    parse_desktop_theme();
    return menus().popup(items, at);
  }
  void set_window_menu(const std::optional<std::vector<MenuEntry>>& items) override {
    parse_desktop_theme();
    menus().set_bar(items);
  }
  void set_page_zoom(double factor) override { webkit_web_view_set_zoom_level(web_view, factor); }

  void exit(int code) override { self->exit(code); }
  void restart() override {
    // Set before the exit is asked for, so it is in place when run() returns and
    // restart_requested() is read.
    restart_asked = true;
    self->exit(0);
  }

  // --- window events -------------------------------------------------------

  // A window hidden in the tray keeps nothing of its page for long: after
  // release_delay_s its web process is ended, and showing the window again
  // loads the page anew. The page comes back to its view from the record it
  // left (kSessionHandlerName) and the commands; the events sent while no
  // page runs are kept for it (PageEvents).
  static void on_hide(GtkWidget*, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    // A running countdown is not started again, and a page already let go needs none.
    if (d->release_timer != 0 || d->page_released) return;
    d->release_timer = g_timeout_add_seconds(d->release_delay_s, &Impl::release_hidden_page, d);
  }
  static gboolean release_hidden_page(gpointer data) {
    auto* d = static_cast<Impl*>(data);
    // Returning G_SOURCE_REMOVE ends this timer, so its id is forgotten first. Otherwise on_show
    // would try to remove a source that no longer exists.
    d->release_timer = 0;
    // Only the front end is let go: it is the page that rebuilds itself. The
    // in-app browser's windows are left alone, and with them their pages.
    if (gtk_widget_get_visible(d->window) || !d->page_is_local() || !d->browsers.empty()) {
      return G_SOURCE_REMOVE;
    }
    // The flag and the switch in PageEvents come before the process is ended, so events sent from
    // here on are kept and not written into a dying page.
    d->page_released = true;
    d->page_gone();
    webkit_web_view_terminate_web_process(d->web_view);
    // What this process freed while the window showed goes back as well.
    malloc_trim(0);
    PX_INFO(kGtkShellLog, "Hidden window: page released");
    return G_SOURCE_REMOVE;
  }
  static void on_show(GtkWidget*, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    if (d->release_timer != 0) {
      // A window shown again within the delay keeps its running page and needs no reload.
      g_source_remove(d->release_timer);
      d->release_timer = 0;
    }
    if (!d->page_released) return;
    d->page_released = false;
    PX_INFO(kGtkShellLog, "Window shown: reloading the released page");
    // The reload goes through on_load_changed, which opens event delivery again once the front end
    // has finished loading.
    webkit_web_view_reload(d->web_view);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    bool proceed =
        tray::on_window_event(*impl->self, kMainWindow, tray::WindowEvent::CloseRequested);
    return proceed ? FALSE : TRUE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    tray::on_window_event(*static_cast<Impl*>(data)->self, kMainWindow, tray::WindowEvent::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    tray::on_window_event(*static_cast<Impl*>(data)->self, kMainWindow,
                          tray::WindowEvent::Unfocused);
    return FALSE;
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    impl->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Screen coordinates are kept because the window drag is given in them. FALSE lets the press
    // go on to the page, whose script needs it to ask for the drag.
    impl->last_press = {static_cast<int>(event->button), static_cast<int>(event->x_root),
                        static_cast<int>(event->y_root), event->time};
    return FALSE;
  }

  // --- window state --------------------------------------------------------

  void restore_window_state() {
    // Runs before the window is first shown. Each part is optional: what the file does not hold
    // stays as create_main_window set it. Size and position are also applied to a maximised
    // window, so it has a normal geometry to return to.
    if (!options.window_state_file) return;
    const state::WindowPlacement placement = state::load_window_state(*options.window_state_file);
    if (placement.size) {
      gtk_window_set_default_size(GTK_WINDOW(window), placement.size->width,
                                  placement.size->height);
    }
    if (placement.position) {
      gtk_window_move(GTK_WINDOW(window), placement.position->x, placement.position->y);
    }
    if (placement.maximized) gtk_window_maximize(GTK_WINDOW(window));
  }

  void save_window_state() {
    // Nothing is written once the window is gone, so this has to be called before destroy_windows.
    if (!options.window_state_file || window == nullptr) return;
    const MainWindowFacts w = main_window();
    const state::WindowGeometry geometry{.width = w.width,
                                         .height = w.height,
                                         .x = w.x,
                                         .y = w.y,
                                         .maximized = w.maximized,
                                         .visible = w.visible,
                                         .decorated = w.decorated};
    if (auto written = state::save_window_state(*options.window_state_file, geometry); !written) {
      PX_WARN(kGtkShellLog, "Failed to save the window state: {}", written.error().message());
    }
  }
};

namespace {

// The browser windows of the desktop: every call is carried out on the main
// loop.
class GtkBrowserWindows final : public BrowserWindows {
 public:
  // The Impl owns this object through browser_windows, so the reference stays valid for as long as
  // the object lives.
  explicit GtkBrowserWindows(GtkShell::Impl& impl) : impl_(impl) {}

  std::expected<void, std::string> create(const BrowserWindowSpec& spec) override {
    // spec is captured by value: if the wait runs out, the caller returns while this function may
    // still be waiting its turn on the loop.
    return on_main_loop<void>([this, spec] {
      if (impl_.web_context == nullptr) {
        return std::expected<void, std::string>(std::unexpected("the shell has no web context"));
      }
      return impl_.create_browser(spec);
    });
  }

  bool exists(std::string_view label) const override {
    auto found = with_window<bool>(label, [](const auto&) { return true; });
    // A loop that did not answer in time also comes out as false, the same as a missing window.
    return found.value_or(false);
  }

  std::expected<bool, std::string> is_visible(std::string_view label) const override {
    return with_window<bool>(label, [](const GtkShell::Impl::BrowserWindow& w) {
      return gtk_widget_get_visible(w.window) != 0;
    });
  }

  std::expected<void, std::string> focus(std::string_view label) override {
    return with_window<void>(label, [](const GtkShell::Impl::BrowserWindow& w) {
      gtk_window_present(GTK_WINDOW(w.window));
    });
  }

  std::expected<void, std::string> request_close(std::string_view label) override {
    return with_window<void>(label, [](const GtkShell::Impl::BrowserWindow& w) {
      // Works like the user's own close: it goes through "delete-event", where the window event
      // handler may refuse. Success therefore means that the close was asked for, not that the
      // window has gone.
      gtk_window_close(GTK_WINDOW(w.window));
    });
  }

  std::expected<void, std::string> evaluate_script(std::string_view label,
                                                   std::string_view script) override {
    // The script is copied into the closure because the view passed in may not outlive the wait.
    // Its result and errors are not reported; success means it was handed to the web view.
    return with_window<void>(label, [script = std::string(script)](const auto& w) {
      webkit_web_view_evaluate_javascript(w.view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  std::expected<std::string, std::string> current_url(std::string_view label) const override {
    auto uri = with_window<std::string>(label, [](const GtkShell::Impl::BrowserWindow& w) {
      const char* u = webkit_web_view_get_uri(w.view);
      return std::string(u ? u : "");
    });
    // A view that has not begun to load has no address. That is reported as an error, so the
    // caller does not take an empty text for a page.
    if (uri && uri->empty()) return std::unexpected("the web view has no address yet");
    return uri;
  }

 private:
  // fn(window) on the main loop; "window not found" when there is none.
  template <typename R, typename F>
  std::expected<R, std::string> with_window(std::string_view label, F fn) const {
    // Finding the window and using it happen in one turn of the loop, so it cannot be destroyed in
    // between. The label is copied because the function may run after a timed-out caller has left.
    return on_main_loop<R>(
        [this, label = std::string(label), fn]() -> std::expected<R, std::string> {
          const auto* w = impl_.browser(label);
          if (w == nullptr) return std::unexpected("window not found");
          // A void fn has no value to return, so success is spelled out as an empty result.
          if constexpr (std::is_void_v<R>) {
            fn(*w);
            return {};
          } else {
            return fn(*w);
          }
        });
  }

  GtkShell::Impl& impl_;
};

}  // namespace

GtkShell::GtkShell(const app::Dispatcher& dispatcher, const app::AppContext& context,
                   GtkShellOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
  // Set first, as Impl's callbacks reach the shell through it. The plugins come before the router
  // because the router is given a pointer to them.
  impl_->self = this;
  // Taken from the Impl, because the options parameter has been moved from by now.
  const GtkShellOptions& o = impl_->options;
  impl_->plugins = std::make_unique<ShellPlugins>(
      *impl_, ProgramFacts{context.package.version, context.package.name, context.identifier,
                           o.start_links});
  impl_->router = std::make_unique<app::CallRouter>(dispatcher, context.capability, o.plugins,
                                                    impl_->plugins.get());
  impl_->browser_windows = std::make_unique<GtkBrowserWindows>(*impl_);
}

BrowserWindows* GtkShell::browser_windows() {
  return impl_->browser_windows.get();
}

void* GtkShell::browser_gtk_window(std::string_view label) const {
  // Reads the table directly, without the hop to the main loop that GtkBrowserWindows makes, so
  // this belongs on the main thread. The same holds for browser_web_view.
  const auto* w = impl_->browser(label);
  return w ? w->window : nullptr;
}

void* GtkShell::browser_web_view(std::string_view label) const {
  const auto* w = impl_->browser(label);
  return w ? w->view : nullptr;
}

// Defined here, where Impl is a complete type, as unique_ptr requires. It does not release the
// widgets and WebKit objects held as raw pointers; destroy_windows does that.
GtkShell::~GtkShell() = default;

// Has to come before other toolkit calls, since GTK and WebKit read these variables when they
// start up. It also belongs before further threads are started, because changing the environment
// while another thread reads it is not defined.
std::expected<void, std::string> GtkShell::init_toolkit() {
  // The web engine's DMA-BUF renderer probes EGL in this process when the
  // first web context is made, which costs the start about a second under
  // software GL, and draws every animation frame of the whole view through
  // GL. The window shows a settings and status page: the shared-memory path
  // draws it on the CPU at a fraction of the cost. A value the user set wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Nothing in these windows draws through GTK's GL: without it the display
  // opens without probing every GLX visual (a tenth of a second and more
  // under software GL).
  setenv("GDK_GL", "disable", 0);
  // The environment names the start theme only until the toolkit's settings
  // have parsed it, so that no process started later inherits it.
  const bool start_theme = std::getenv("GTK_THEME") == nullptr;
  if (start_theme) {
    // Registered before the environment names the theme, so that the toolkit finds it when it
    // looks the name up.
    px_start_theme_register_resource();
    setenv("GTK_THEME", kStartThemeName, 1);
  }
  const bool opened = gtk_init_check(nullptr, nullptr);
  // Asking for the settings makes them read the theme, so this has to happen after the display is
  // open and while GTK_THEME is still set. Without settings nothing was parsed, and no second
  // parse is pending.
  if (opened && start_theme) start_theme_pending = gtk_settings_get_default() != nullptr;
  // Comes before the return on failure, so the variable is taken back in that case as well.
  if (start_theme) unsetenv("GTK_THEME");
  if (!opened) return std::unexpected("cannot open the display (is DISPLAY set?)");
  return {};
}

void GtkShell::post(std::function<void()> fn) {
  // fn runs at once when the calling thread owns the default context or can acquire it, which
  // includes the main thread before the loop has started; otherwise it is queued for the loop.
  // Callers must not count on a delay: an answer posted from on_message may be given before that
  // handler returns. The copy is deleted after the run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::create_main_window() {
  // Builds the web context, the content manager, the view and the window in that order, each
  // needing the one before, then starts the page. The window itself is left hidden; show_window
  // brings it up.
  Impl& d = *impl_;
  const app::MainWindowSpec& spec = d.context.main_window;

  // The web process keeps its caches small: past the conservative share of
  // the limit it drops what it can rebuild (decoded images, the script
  // heap's garbage, font caches), past the strict share more. It is never
  // killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // The shares below are taken of this limit: 0.4 of 120 MiB is 48 MiB for the conservative level,
  // and 0.6 is 72 MiB for the strict one. Use is checked every 5 seconds.
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.6);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
  // This applies to network processes started from now on, so it comes before the web context is
  // made. Web processes get the same settings through the context's own property.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  d.web_context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // Every file of the front end comes from the program itself: no page
  // cache, no memory cache of resources.
  webkit_web_context_set_cache_model(d.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(d.web_context, std::string(app::kAssetScheme).c_str(),
                                         &Impl::serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.web_context);
  // Treated like https, the scheme gives the page the features kept for secure contexts. The CORS
  // registration below lets requests that follow CORS rules, such as module scripts, use the
  // scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(app::kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      security, std::string(app::kAssetScheme).c_str());

  d.content = webkit_user_content_manager_new();
  std::string signal = fmt::format("script-message-with-reply-received::{}", kHandlerName);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The handler's name is the detail of the signal, so both have to use the same text; the two
  // handlers further down follow the same order.
  g_signal_connect(d.content, signal.c_str(), G_CALLBACK(&Impl::on_message), &d);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      d.content, std::string(kHandlerName).c_str(), nullptr);
  WebKitUserScript* drag =
      webkit_user_script_new(std::string(kDragScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(d.content, drag);
  webkit_user_script_unref(drag);
  std::string background_signal =
      fmt::format("script-message-with-reply-received::{}", kBackgroundHandlerName);
  g_signal_connect(d.content, background_signal.c_str(), G_CALLBACK(&Impl::on_background), &d);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      d.content, std::string(kBackgroundHandlerName).c_str(), nullptr);
  // Injected once the document is there, because the script gives up when it finds no root
  // element. It goes to the top frame alone, so a sub-frame's colours are not reported.
  WebKitUserScript* background = webkit_user_script_new(
      std::string(kBackgroundScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(d.content, background);
  webkit_user_script_unref(background);
  std::string session_signal =
      fmt::format("script-message-with-reply-received::{}", kSessionHandlerName);
  g_signal_connect(d.content, session_signal.c_str(), G_CALLBACK(&Impl::on_session), &d);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      d.content, std::string(kSessionHandlerName).c_str(), nullptr);

  d.web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.web_context,
                                            "user-content-manager", d.content, nullptr));
  // Drawn on the CPU (see init_toolkit): a still page costs nothing, a small
  // animation only its own area.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(d.web_view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(d.web_view, "decide-policy", G_CALLBACK(&Impl::decide_policy), &d);
  g_signal_connect(d.web_view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &d);
  g_signal_connect(d.web_view, "web-process-terminated",
                   G_CALLBACK(&Impl::on_web_process_terminated), &d);
  g_signal_connect(d.web_view, "button-press-event", G_CALLBACK(&Impl::on_press), &d);

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.window), std::string(spec.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(d.window), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(d.window), spec.resizable);
  gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.web_view));
  // The same icon for every window of the program, from the context.
  const auto& icon = d.context.default_window_icon;
  // The picture's bytes are not copied: the pixbuf points into the context's icon, which must stay
  // in place until the pixbuf is released. A row is the width times 4 bytes, one each for red,
  // green, blue and alpha.
  d.window_icon = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                           app::kWindowIconSize, app::kWindowIconSize,
                                           app::kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(d.window), d.window_icon);
  g_signal_connect(d.window, "delete-event", G_CALLBACK(&Impl::on_delete), &d);
  // Read before the "hide" handler is connected, so the first hiding already uses the right delay.
  d.release_delay_s = hidden_page_release_seconds();
  g_signal_connect(d.window, "hide", G_CALLBACK(&Impl::on_hide), &d);
  g_signal_connect(d.window, "show", G_CALLBACK(&Impl::on_show), &d);
  g_signal_connect(d.window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), &d);
  g_signal_connect(d.window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), &d);
  g_signal_connect(d.window, "window-state-event", G_CALLBACK(&Impl::on_window_state), &d);
  // The colour the page had last time (its theme), from the first frame on.
  auto background_file = d.background_file();
  d.paint_background(background_file ? load_page_background(*background_file)
                                     : kDefaultPageBackground);
  // Comes after the default size has been set above, because a saved size is meant to replace it.
  d.restore_window_state();
  gtk_widget_show(GTK_WIDGET(d.web_view));

  webkit_web_view_load_uri(d.web_view, d.page.url.c_str());
  // The page's process has been started: the theme is parsed while it loads.
  parse_desktop_theme();
}

void GtkShell::style_main_window() {
  if (impl_->window == nullptr) return;
  // A window without its title bar is moved by the page's drag regions; see kDragScript.
  gtk_window_set_decorated(GTK_WINDOW(impl_->window), FALSE);
}

std::expected<void, std::string> GtkShell::create_tray() {
  parse_desktop_theme();
  Impl& d = *impl_;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : tray::tray_menu()) {
    // An entry without an id is a separator and gets no handler.
    GtkWidget* item = entry.id.empty()
                          ? gtk_separator_menu_item_new()
                          : gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    if (!entry.id.empty()) {
      using Target = std::pair<GtkShell*, std::string>;
      // The item keeps its own copy of the id, freed with the connection, since the closure
      // outlives this loop.
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* target = static_cast<Target*>(data);
            tray::on_tray_menu_event(*target->first, target->second);
          }),
          new Target(this, std::string(entry.id)),
          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // The menu sits in no container, so the shell takes over its floating reference. destroy_windows
  // gives it back after destroying the menu.
  d.tray_menu = GTK_WIDGET(g_object_ref_sink(menu));

  GdkPixbuf* pixbuf = Impl::decode_png(tray::tray_icon_png());
  if (pixbuf == nullptr) {
    // The picture is part of the program; a build where it does not decode is broken.
    fmt::print(stderr, "Failed to load tray icon\n");
    std::abort();
  }
  // Presses and releases go to the icon handler, which acts on the release of
  // a left click and on a left double click; the menu opens on the right
  // button only.
  auto made = d.add_tray(tray::kTrayId, pixbuf, true);
  g_object_unref(pixbuf);
  if (!made) return made;
  d.tray_set_tooltip(tray::kTrayId, product_title());
  return {};
}

void GtkShell::save_window_state() {
  impl_->save_window_state();
}

void GtkShell::destroy_windows() {
  // The two loops below end because their calls empty the tables: tray_remove erases its icon, and
  // the cancel response takes the dialog off the list. Answering the dialogs, and not merely
  // destroying them, lets their pending callbacks run. Pointers are set to null as things go, so a
  // second call finds nothing left to release.
  Impl& d = *impl_;
  while (!d.trays.empty()) d.tray_remove(d.trays.begin()->first);
  while (!d.dialogs.empty()) gtk_dialog_response(GTK_DIALOG(d.dialogs.back()), GTK_RESPONSE_CANCEL);
  if (d.tray_menu != nullptr) {
    // Destroying takes the menu apart; the second step gives back the reference held since
    // create_tray.
    gtk_widget_destroy(d.tray_menu);
    g_object_unref(d.tray_menu);
    d.tray_menu = nullptr;
  }
  // The page's menus hold the window and the view, so they go while both still exist.
  d.page_menus.reset();
  // Each browser window leaves the table as it is destroyed.
  while (!d.browsers.empty()) gtk_widget_destroy(d.browsers.begin()->second.window);
  if (d.window != nullptr) {
    gtk_widget_destroy(d.window);
    d.window = nullptr;
    // The view was destroyed with its window. With null here page_is_local answers false, so an
    // event still queued on the loop is not evaluated in a view that is gone.
    d.web_view = nullptr;
  }
  // Destroying the window hides it, which would plan its page's release.
  if (d.release_timer != 0) {
    g_source_remove(d.release_timer);
    d.release_timer = 0;
  }
  if (d.window_css != nullptr) {
    g_object_unref(d.window_css);
    d.window_css = nullptr;
  }
  if (d.content != nullptr) {
    g_object_unref(d.content);
    d.content = nullptr;
  }
  if (d.web_context != nullptr) {
    // Released after the windows, whose views were using it.
    g_object_unref(d.web_context);
    d.web_context = nullptr;
  }
  if (d.window_icon != nullptr) {
    g_object_unref(d.window_icon);
    d.window_icon = nullptr;
  }
}

bool GtkShell::restart_requested() const {
  return impl_->restart_asked;
}

void* GtkShell::open_dialog() const {
  // The most recent dialog comes last in the list.
  return impl_->dialogs.empty() ? nullptr : impl_->dialogs.back();
}

void* GtkShell::tray_icon(std::string_view id) const {
  return impl_->tray_of(id);
}

void* GtkShell::shown_menu() const {
  return impl_->page_menus ? impl_->page_menus->shown_popup() : nullptr;
}

void* GtkShell::menu_bar() const {
  return impl_->page_menus ? impl_->page_menus->bar() : nullptr;
}

void GtkShell::deliver_second_start(std::vector<std::string> args) {
  post([this, args = std::move(args)] {
    if (window_exists(kMainWindow)) {
      // If the page had been released while the window was hidden, showing it also starts the
      // reload, through on_show.
      show_window(kMainWindow);
      focus_window(kMainWindow);
    }
    // Links of the program's scheme go to the deep-link handler.
    auto links = links_among(args);
    // Arguments without a link of the program's scheme just bring the window to the front.
    if (!links.empty()) handle_deep_link(nlohmann::json(links));
  });
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  // Events reach the embedded front end only, never a page of elsewhere;
  // while no page runs they are kept for the next (PageEvents).
  post([this, event = std::string(event), payload = dump(payload)]() mutable {
    // The lambda is mutable so that the payload can be moved on, which is possible because a
    // posted function runs once. Name and payload were turned into strings on the calling thread,
    // so nothing of the caller's is read here.
    impl_->emit_now(event, std::move(payload));
  });
}

bool GtkShell::window_exists(std::string_view label) const {
  // The show, hide, focus and visibility calls below test this first, so a browser window's label
  // gets false from them.
  return label == kMainWindow && impl_->window != nullptr;
}

bool GtkShell::show_window(std::string_view label) {
  if (!window_exists(label)) return false;
  // Off the main thread the call is posted again and true is returned before anything has
  // happened. Before the loop runs, post() acquires the context and calls the function at once;
  // inside it this test holds, so the call does not go round in circles. hide_window and
  // focus_window work the same way.
  if (!on_main_thread()) {
    post([this] { show_window(kMainWindow); });
    return true;
  }
  gtk_widget_show(impl_->window);
  // Showing does not restore a minimised window, so that is asked for separately.
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return true;
}

bool GtkShell::hide_window(std::string_view label) {
  if (!window_exists(label)) return false;
  if (!on_main_thread()) {
    post([this] { hide_window(kMainWindow); });
    return true;
  }
  // This starts the countdown to the page's release, through on_hide.
  gtk_widget_hide(impl_->window);
  return true;
}

bool GtkShell::focus_window(std::string_view label) {
  if (!window_exists(label)) return false;
  if (!on_main_thread()) {
    post([this] { focus_window(kMainWindow); });
    return true;
  }
  gtk_window_present(GTK_WINDOW(impl_->window));
  // Counts windows actually presented: a call posted from another thread is counted when it runs
  // on the loop, not when it is made.
  present_count_.fetch_add(1);
  return true;
}

bool GtkShell::is_window_visible(std::string_view label) const {
  return window_exists(label) && gtk_widget_get_visible(impl_->window) != 0;
}

bool GtkShell::is_window_minimized(std::string_view label) const {
  // Browser windows keep a flag of their own in the table. The main window's flag is used for its
  // label alone, and an unknown label gives false.
  if (const auto* browser = impl_->browser(label)) return browser->minimized;
  return window_exists(label) && impl_->minimized;
}

int GtkShell::run() {
  // Blocks until exit() ends the loop, after which the code stored there is final for this run.
  gtk_main();
  return impl_->exit_code.load();
}

void GtkShell::exit(int code) {
  // Stored before the quit is planned, so run() finds it. The quit goes through an idle callback,
  // which lets this be called from other threads and from inside a handler, and lets functions
  // already queued by post() go first, since they have the higher priority.
  impl_->exit_code.store(code);
  g_idle_add(
      [](gpointer) -> gboolean {
        // The quit is legal only while a main loop runs. An exit asked for before run() stays
        // queued and ends the loop soon after it starts.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

bool GtkShell::page_released() const {
  return impl_->page_released;
}

void* GtkShell::main_web_view() const {
  return impl_->web_view;
}

void* GtkShell::main_gtk_window() const {
  return impl_->window;
}

}  // namespace pexora::shell
