// The first paint's floor: what the web engine alone needs on this machine
// to show a page, measured by bench/desktop_window_bench.py beside the
// program. One GTK window with one web view, set up as the program sets up
// its main view (the same environment before GTK starts, the same context
// and view settings, the window's size and colour), showing a tiny page from
// a custom scheme in the program's default background. The script reads the
// page's first-contentful-paint the same way as the program's: "eval" on the
// same kind of control socket (TROVADEX_TEST_CONTROL, one JSON line in, one
// out).
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// The program's default page background (#f4f3f7) and a 1x1 PNG drawn at
// the start page's icon size: the page has something contentful to paint.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><style>"
    "html,body{margin:0;padding:0;background:#f4f3f7;overflow:hidden}"
    "</style></head><body><img width=\"48\" height=\"48\" alt=\"\" src=\"data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "=="
    "\"></body></html>";
constexpr char kScheme[] = "bare";

WebKitWebView* g_view = nullptr;

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof(kPage) - 1, nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(sizeof(kPage) - 1));
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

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
  return data.substr(0, data.find('\n'));
}

struct Eval {
  std::string script;
  std::promise<json> reply;
};

// On the main thread, as the program's control runs its ops.
gboolean run_eval(gpointer data) {
  auto* eval = static_cast<Eval*>(data);
  webkit_web_view_call_async_javascript_function(
      g_view, eval->script.c_str(), static_cast<gssize>(eval->script.size()), nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* e = static_cast<Eval*>(user);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          e->reply.set_value({{"ok", false}, {"error", error ? error->message : "failed"}});
          if (error) g_error_free(error);
          return;
        }
        json out;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          out = text ? json::parse(text, nullptr, false) : json();
          g_free(text);
          if (out.is_discarded()) out = nullptr;
        }
        g_object_unref(value);
        e->reply.set_value({{"ok", true}, {"value", out}});
      },
      eval);
  return G_SOURCE_REMOVE;
}

void serve_one(int fd) {
  json request = json::parse(read_line(fd), nullptr, false);
  json answer = {{"ok", false}, {"error", "unknown op"}};
  if (request.is_object() && request.value("op", "") == "eval") {
    Eval eval{request.value("script", ""), {}};
    auto future = eval.reply.get_future();
    g_main_context_invoke(nullptr, &run_eval, &eval);
    if (future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      answer = future.get();
    } else {
      // The reply would come to an Eval that has gone: end instead.
      std::_Exit(1);
    }
  }
  std::string line = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Listens as the program's test control does once the window is up.
void start_control() {
  const char* path = std::getenv("TROVADEX_TEST_CONTROL");
  if (path == nullptr || *path == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) return;
  std::strcpy(addr.sun_path, path);
  ::unlink(path);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd, 4) != 0) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", path, std::strerror(errno));
    std::exit(1);
  }
  std::thread([listen_fd] {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      serve_one(fd);
      ::close(fd);
    }
  }).detach();
}

}  // namespace

int main() {
  // The program's environment for the engine and the toolkit (GtkShell::init_toolkit).
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("GDK_GL", "disable", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }

  // The program's web context: memory-pressure settings, the document
  // viewer's cache model, its page from a secure custom scheme.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 120);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.6);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, &serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // The program's view: drawn on the CPU, in the page's background colour.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(g_view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA background{244 / 255.0, 243 / 255.0, 247 / 255.0, 1.0};
  webkit_web_view_set_background_color(g_view, &background);

  // The program's window: its default size, its colour, no decorations.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, "window { background-color: #f4f3f7; background-image: none; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(GTK_WIDGET(g_view));
  webkit_web_view_load_uri(g_view, "bare://page/index.html");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_show(window);

  start_control();
  gtk_main();
  return 0;
}
