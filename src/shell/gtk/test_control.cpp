/*
 * Lets a local program of the same user drive and inspect the running shell over a Unix socket, at
 * a path given by an environment variable. Each connection carries one JSON request line and gets
 * one JSON line back. A thread of its own accepts connections one at a time, parses the request
 * and posts the operation to the main thread, where GTK and WebKit may be used. The answer returns
 * through a shared promise, which asynchronous operations fulfil later from their callbacks.
 * Shutdown wakes the thread, joins it, and only then closes the descriptors and removes the socket
 * file.
 */
#include "shell/gtk/test_control.h"

#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/socket_peer.h"
#include "px/utils/log.h"
#include "shell/gtk/gtk_shell.h"
#include "tray/handlers.h"

namespace pexora::shell {
namespace {

constexpr std::string_view kTestControlLog = "webview_shell::test_control";
using json = nlohmann::json;
using Reply = std::shared_ptr<std::promise<json>>;

// Collects bytes until a newline, the end of the stream, an error, or 5 seconds without data; that
// wait starts anew for each read. The size is checked before a read, so the text can pass 1 MiB by
// up to one buffer.
std::string read_line(int fd) {
  std::string data;
  char buffer[4096];
  while (data.find('\n') == std::string::npos && data.size() < (1 << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Without a newline, find gives npos and substr returns all that came, so a request ended by
  // closing the sending side still counts. Bytes after the first newline are dropped.
  return data.substr(0, data.find('\n'));
}

// The background a menu of the toolkit gets from the theme in effect, as
// "#rrggbbaa": what the tray's menu is drawn on.
std::string menu_background() {
  // A new menu has a floating reference; sinking it makes it ours, so it is both destroyed and
  // unreferenced below.
  GtkWidget* menu = g_object_ref_sink(gtk_menu_new());
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(menu), GTK_STATE_FLAG_NORMAL,
                        GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour, nullptr);
  // Maps 0..1 to 0..255 with rounding: 0.5 gives 127.5, rounded to 128, printed as "80". The clamp
  // keeps every channel at two hex digits.
  auto channel = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::string text = colour == nullptr
                         ? std::string()
                         : fmt::format("#{:02x}{:02x}{:02x}{:02x}", channel(colour->red),
                                       channel(colour->green), channel(colour->blue),
                                       channel(colour->alpha));
  // The style getter hands out an allocated copy of the colour, which the caller frees.
  if (colour != nullptr) gdk_rgba_free(colour);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return text;
}

// The window's icon as [width, height], or null.
json icon_size(GtkWindow* window) {
  // The icon is borrowed from the window, so it is not unreferenced here.
  GdkPixbuf* icon = window ? gtk_window_get_icon(window) : nullptr;
  if (icon == nullptr) return nullptr;
  return json::array({gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)});
}

// The open dialog's title and text, or null.
json dialog_state(void* widget) {
  // The result names the dialog's title and whether it is a file chooser; "text" is present only
  // for message dialogs, so a caller must not count on it.
  if (widget == nullptr) return nullptr;
  GtkWindow* window = GTK_WINDOW(widget);
  const char* title = gtk_window_get_title(window);
  json out = {{"title", title ? title : ""}, {"file_chooser", GTK_IS_FILE_CHOOSER(widget) != 0}};
  if (GTK_IS_MESSAGE_DIALOG(widget)) {
    gchar* text = nullptr;
    g_object_get(widget, "text", &text, nullptr);
    out["text"] = text ? text : "";
    g_free(text);
  }
  return out;
}

// The text an entry shows: its label, which may sit in a box beside an icon.
std::string item_text(GtkWidget* widget) {
  // Searches depth first and stops at the first label with text. An image contributes an empty
  // string, so the search moves on to the label beside it; a null widget gives an empty string
  // too.
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return "";
  std::string text;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && text.empty(); c = c->next) {
    text = item_text(GTK_WIDGET(c->data));
  }
  // Only the list belongs to us, not the widgets in it.
  g_list_free(children);
  return text;
}

// A menu's entries as the user sees them: the text, whether it can be
// chosen, a check mark, a submenu's entries.
json menu_entries(GtkWidget* shell) {
  // Recurses into submenus, so the JSON nests as the menu does: a separator is {"separator":
  // true}, and "checked" or "items" appear only on entries that have them.
  json out = json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back({{"separator", true}});
      continue;
    }
    json entry = {{"text", item_text(gtk_bin_get_child(GTK_BIN(item)))},
                  {"enabled", gtk_widget_get_sensitive(item) != 0}};
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      entry["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != 0;
    }
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      entry["items"] = menu_entries(submenu);
    }
    out.push_back(std::move(entry));
  }
  g_list_free(children);
  return out;
}

// The entry reached by the texts of the path, from the menu down its
// submenus; null when there is none.
GtkWidget* menu_item_at(GtkWidget* shell, const json& path, std::size_t at = 0) {
  // Also ends the recursion when the path asks for a level below an entry that has no submenu,
  // since that submenu arrives here as null.
  if (shell == nullptr || !path.is_array() || at >= path.size() || !path[at].is_string()) {
    return nullptr;
  }
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item) ||
        item_text(gtk_bin_get_child(GTK_BIN(item))) != path[at].get<std::string>()) {
      continue;
    }
    // With the path ["File", "Open"], "File" matches at 0 and, as 1 is not the size 2, its submenu
    // is searched at 1, where "Open" is the result. If the first of two entries with the same text
    // leads nowhere, found stays null and the loop tries the second.
    found = at + 1 == path.size()
                ? item
                : menu_item_at(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), path, at + 1);
  }
  g_list_free(children);
  return found;
}

// Undefined, a value with no JSON form and text that does not parse all become null; parsing is
// told not to throw because this runs inside a WebKit callback.
json js_to_json(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  json out = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  return out.is_discarded() ? json() : out;
}

}  // namespace

// The path and descriptors are set before the thread starts and closed after it is joined, so they
// need no lock. serve_one runs on that thread, run_op on the main one. The shell is only
// referenced and must outlive this object.
struct TestControl::Impl {
  GtkShell& shell;
  std::filesystem::path path;
  int listen_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  explicit Impl(GtkShell& s) : shell(s) {}

  WebKitWebView* view() const { return static_cast<WebKitWebView*>(shell.main_web_view()); }

  // The web view an op acts on: the main window's, or with "label" the
  // browser window's (null when it has gone).
  WebKitWebView* view_for(const json& request) const {
    if (!request.contains("label")) return view();
    return static_cast<WebKitWebView*>(shell.browser_web_view(request.value("label", "")));
  }

  // Runs on the main thread; answers through reply, maybe later.
  void run_op(const json& request, const Reply& reply) {
    std::string op = request.value("op", "");
    // Checked before view_for, because value() with a string default throws when the key holds
    // another type.
    if (request.contains("label") && !request["label"].is_string()) {
      reply->set_value({{"ok", false}, {"error", "label must be a string"}});
      return;
    }
    WebKitWebView* target = view_for(request);
    // Answered ahead of the null check below, so that asking about a closed browser window is a
    // success with "exists" false, not an error.
    if (request.contains("label") && op == "state") {
      auto* win = static_cast<GtkWindow*>(shell.browser_gtk_window(request.value("label", "")));
      if (win == nullptr) {
        reply->set_value({{"ok", true}, {"exists", false}});
        return;
      }
      const char* uri = webkit_web_view_get_uri(target);
      const char* title = gtk_window_get_title(win);
      int width = 0;
      int height = 0;
      gtk_window_get_size(win, &width, &height);
      reply->set_value({{"ok", true},
                        {"exists", true},
                        {"visible", gtk_widget_get_visible(GTK_WIDGET(win)) != 0},
                        {"uri", uri ? uri : ""},
                        {"title", title ? title : ""},
                        {"width", width},
                        {"height", height},
                        {"focused", gtk_window_has_toplevel_focus(win) != 0},
                        {"icon", icon_size(win)}});
      return;
    }
    // Every operation from here on needs a web view, even those for the tray or a menu; one
    // without a label is refused here when the main window has none.
    if (target == nullptr) {
      reply->set_value({{"ok", false}, {"error", "no such window"}});
      return;
    }
    if (op == "state") {
      const char* uri = view() ? webkit_web_view_get_uri(view()) : nullptr;
      reply->set_value({{"ok", true},
                        {"visible", shell.is_window_visible("main")},
                        {"minimized", shell.is_window_minimized("main")},
                        {"presented", shell.present_count()},
                        {"page_released", shell.page_released()},
                        {"toolkit_menu_background", menu_background()},
                        {"focused", gtk_window_has_toplevel_focus(
                                        static_cast<GtkWindow*>(shell.main_gtk_window())) != 0},
                        {"icon", icon_size(static_cast<GtkWindow*>(shell.main_gtk_window()))},
                        {"dialog", dialog_state(shell.open_dialog())},
                        {"uri", uri ? uri : ""}});
    } else if (op == "eval") {
      // WebKit runs the script as the body of an async function, so it must return its value:
      // "return 1 + 1" answers {"ok": true, "value": 2}, while a bare "1 + 1" answers null.
      std::string script = request.value("script", "");
      // The callback is a plain C function without captures, so a heap copy of the shared pointer
      // travels as its user data. It also keeps the promise alive if the waiting thread has given
      // up by then.
      auto* heap = new Reply(reply);
      webkit_web_view_call_async_javascript_function(
          target, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the heap copy back, so it is freed on both the failure and the success path.
            std::unique_ptr<Reply> r(static_cast<Reply*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              (*r)->set_value({{"ok", false}, {"error", error ? error->message : "failed"}});
              if (error) g_error_free(error);
              return;
            }
            (*r)->set_value({{"ok", true}, {"value", js_to_json(value)}});
            g_object_unref(value);
          },
          heap);
    } else if (op == "snapshot") {
      // Carries what the callback needs across the asynchronous call, where neither the request
      // nor this stack frame exists any more.
      struct Job {
        Reply reply;
        std::string path;
      };
      auto* job = new Job{reply, request.value("path", "")};
      webkit_web_view_get_snapshot(
          target, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> j(static_cast<Job*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) {
              j->reply->set_value({{"ok", false}, {"error", error ? error->message : "failed"}});
              if (error) g_error_free(error);
              return;
            }
            // The size is reported even when the PNG could not be written; "ok" tells whether it
            // was.
            bool written =
                cairo_surface_write_to_png(surface, j->path.c_str()) == CAIRO_STATUS_SUCCESS;
            j->reply->set_value({{"ok", written},
                                 {"width", cairo_image_surface_get_width(surface)},
                                 {"height", cairo_image_surface_get_height(surface)}});
            cairo_surface_destroy(surface);
          },
          job);
    } else if (op == "tray") {
      // Answered before the handler runs, so the reply does not depend on what the menu action
      // does or how long it takes. The click below answers afterwards, so its reply means the
      // handler has returned.
      reply->set_value({{"ok", true}});
      tray::on_tray_menu_event(shell, request.value("id", ""));
    } else if (op == "tray_click") {
      tray::on_tray_icon_event(shell, tray::TrayIconEvent{});
      reply->set_value({{"ok", true}});
    } else if (op == "close") {
      void* win = request.contains("label") ? shell.browser_gtk_window(request.value("label", ""))
                                            : shell.main_gtk_window();
      // Asks for a close as the window manager's button would, so the window's own close handling
      // decides; the reply confirms the request, not that the window is gone.
      gtk_window_close(GTK_WINDOW(win));
      reply->set_value({{"ok", true}});
    } else if (op == "focus") {
      void* win = request.contains("label") ? shell.browser_gtk_window(request.value("label", ""))
                                            : shell.main_gtk_window();
      gtk_window_present(GTK_WINDOW(win));
      reply->set_value({{"ok", true}});
    } else if (op == "dialog") {
      void* dialog = shell.open_dialog();
      if (dialog == nullptr) {
        reply->set_value({{"ok", false}, {"error", "no dialog is open"}});
        return;
      }
      // Any other response, or none, cancels the dialog.
      const bool accept = request.value("response", "") == "accept";
      int response = GTK_RESPONSE_CANCEL;
      // File choosers are accepted with GTK_RESPONSE_ACCEPT and other dialogs with
      // GTK_RESPONSE_OK. A "path" is used only for an accepted file chooser and is set before the
      // response, so that the response handler can read it.
      if (accept && GTK_IS_FILE_CHOOSER(dialog)) {
        if (request.contains("path")) {
          gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog),
                                        request.value("path", "").c_str());
        }
        response = GTK_RESPONSE_ACCEPT;
      } else if (accept) {
        response = GTK_RESPONSE_OK;
      }
      // The response runs its handlers at once and they may destroy the dialog, so the answer is
      // given first and the dialog is not touched afterwards.
      reply->set_value({{"ok", true}});
      gtk_dialog_response(GTK_DIALOG(dialog), response);
    } else if (op == "tray_state") {
      // GtkStatusIcon is deprecated in GTK 3; the pair of macros silences the warnings for this
      // branch alone.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      auto* icon = static_cast<GtkStatusIcon*>(shell.tray_icon(request.value("id", "")));
      if (icon == nullptr) {
        reply->set_value({{"ok", true}, {"exists", false}});
        return;
      }
      // The tooltip is a copy to free, while the title is borrowed. A missing tooltip is answered
      // as null, a missing title as an empty string.
      gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
      const char* title = gtk_status_icon_get_title(icon);
      reply->set_value({{"ok", true},
                        {"exists", true},
                        {"visible", gtk_status_icon_get_visible(icon) != 0},
                        {"tooltip", tooltip ? json(tooltip) : json()},
                        {"title", title ? title : ""}});
      g_free(tooltip);
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (op == "menu") {
      auto* popup = static_cast<GtkWidget*>(shell.shown_menu());
      auto* bar = static_cast<GtkWidget*>(shell.menu_bar());
      // "bar" chooses the menu that "activate" searches; a listing returns both. A menu that is
      // not there is null, which menu_item_at turns into "no such menu entry".
      GtkWidget* menu = request.value("bar", false) ? bar : popup;
      if (request.contains("activate")) {
        GtkWidget* item = menu_item_at(menu, request["activate"]);
        if (item == nullptr) {
          reply->set_value({{"ok", false}, {"error", "no such menu entry"}});
          return;
        }
        reply->set_value({{"ok", true}});
        // As the user's click would: the popup closes, then the entry acts.
        if (menu == popup && request["activate"].size() == 1) {
          // Only a direct child of the popup can be activated through its menu shell; TRUE closes
          // the menu as well. Entries of submenus or of the bar are activated on their own.
          gtk_menu_shell_activate_item(GTK_MENU_SHELL(popup), item, TRUE);
        } else {
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
        }
        return;
      }
      reply->set_value({{"ok", true},
                        {"popup", popup ? menu_entries(popup) : json()},
                        {"bar", bar ? menu_entries(bar) : json()}});
    } else if (op == "load") {
      // Permitted before the load starts, and not withdrawn here. The load goes to the main
      // window's view whatever the label, and the reply comes before the page has loaded.
      shell.allow_foreign_navigation(true);
      webkit_web_view_load_uri(view(), request.value("url", "").c_str());
      reply->set_value({{"ok", true}});
    } else {
      reply->set_value({{"ok", false}, {"error", "unknown op"}});
    }
  }

  // Blocks the control thread until the answer is sent or the wait ends, so further clients queue
  // meanwhile. The caller closes the descriptor.
  void serve_one(int fd) {
    auto uid = platform::peer_uid(fd);
    // A peer whose user cannot be read, or is not the one this process runs as, is dropped without
    // an answer.
    if (!uid || *uid != ::geteuid()) return;
    // With exceptions off, malformed or empty input gives a discarded value, which is not an
    // object and so ends in "bad request".
    json request = json::parse(read_line(fd), nullptr, false);
    json answer;
    if (!request.is_object()) {
      answer = {{"ok", false}, {"error", "bad request"}};
    } else {
      auto reply = std::make_shared<std::promise<json>>();
      auto future = reply->get_future();
      // Request and reply are captured by value, because the operation may run or finish after
      // this function has timed out and returned. A late answer then lands in the promise with
      // nobody reading it.
      GtkShell::post([this, request, reply] { run_op(request, reply); });
      if (future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        answer = future.get();
      } else {
        answer = {{"ok", false}, {"error", "timed out"}};
      }
    }
    // Titles and script results may hold invalid UTF-8; replacing it keeps dump from throwing on
    // this thread.
    std::string line = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Without MSG_NOSIGNAL, a client that has already hung up would end the whole program with
    // SIGPIPE.
    [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }
};

// Gives null when the variable is unset or empty, the path is too long or the socket cannot
// listen, so callers must expect no object.
std::unique_ptr<TestControl> TestControl::from_environment(GtkShell& shell) {
  const char* path = std::getenv("TROVADEX_TEST_CONTROL");
  if (path == nullptr || path[0] == '\0') return nullptr;
  auto impl = std::make_unique<Impl>(shell);
  impl->path = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: Linux has 108 bytes in sun_path, so the longest path is
  // 107.
  if (impl->path.native().size() >= sizeof(addr.sun_path)) return nullptr;
  std::strcpy(addr.sun_path, impl->path.c_str());
  ::unlink(impl->path.c_str());
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before bind so that the socket file is created for its owner alone: 0777 without 0177 is
  // 0600. The mask belongs to the whole process, so it is put back straight after.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old_mask);
  if (impl->listen_fd < 0 || bound != 0 || ::listen(impl->listen_fd, 4) != 0) {
    PX_WARN(kTestControlLog, "test control: cannot listen on {}: {}", impl->path.string(),
            std::strerror(errno));
    if (impl->listen_fd >= 0) ::close(impl->listen_fd);
    return nullptr;
  }
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  // The Impl stays at this address when its unique_ptr is moved into the TestControl, and the
  // destructor joins the thread before freeing it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    for (;;) {
      pollfd fds[2] = {{raw->listen_fd, POLLIN, 0}, {raw->stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accepting, so a connection still waiting at shutdown is not served. The
      // event is never read, hence stays signalled.
      if (fds[1].revents & POLLIN) return;
      int fd = ::accept4(raw->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      raw->serve_one(fd);
      ::close(fd);
    }
  });
  PX_INFO(kTestControlLog, "test control listening");
  return std::unique_ptr<TestControl>(new TestControl(std::move(impl)));
}

TestControl::TestControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: the write wakes the poll, the join lets a request in progress finish, and
// only then are the descriptors the thread polls closed. A thread still joinable when Impl is
// freed would terminate the program.
TestControl::~TestControl() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stop_fd, &one, sizeof(one));
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_fd);
  ::unlink(impl_->path.c_str());
}

}  // namespace pexora::shell
