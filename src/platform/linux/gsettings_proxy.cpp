// GNOME proxy settings through GSettings, every call on one settings thread.
#include "platform/linux/gsettings_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace pexora::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

std::expected<SettingsPtr, std::string> open_settings(const char* schema_id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
  if (schema == nullptr) {
    return std::unexpected(fmt::format("the settings schema {} is not installed", schema_id));
  }
  g_settings_schema_unref(schema);
  return SettingsPtr(g_settings_new(schema_id));
}

std::string get_text(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

// GSettings' store is not safe to share between threads: the key-file store
// reloads its file from the main context that created it, replacing the keys
// another thread is reading or has just written (a write could be undone by
// the reload of an older copy of the file). So the store is created on a
// thread of its own, whose context delivers the file's change notices, and
// every read and write runs there, between those notices.
class SettingsThread {
 public:
  SettingsThread() : thread_([this] { serve(); }) { ready_.get_future().wait(); }

  template <typename T>
  T run(std::function<T()> work) {
    struct Call {
      std::function<T()> work;
      std::promise<T> done;
    };
    auto* call = new Call{std::move(work), {}};
    std::future<T> result = call->done.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->done.set_value(c->work());
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    return result.get();
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    // The process's one store, made here so that its notices come here.
    GSettingsBackend* store = g_settings_backend_get_default();
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    ready_.set_value();
    g_main_loop_run(loop);  // for the life of the process
    g_main_loop_unref(loop);
    g_object_unref(store);
  }

  GMainContext* context_ = nullptr;
  std::promise<void> ready_;
  std::thread thread_;
};

SettingsThread& settings_thread() {
  // Never stopped: its loop serves until the process ends.
  static auto* thread = new SettingsThread;
  return *thread;
}

class GSettingsProxyBackend final : public SystemProxyStore {
 public:
  GSettingsProxyBackend() { settings_thread(); }

  std::expected<void, std::string> write(const Write& request) override {
    return settings_thread().run<std::expected<void, std::string>>(
        [&request] { return write_here(request); });
  }

  std::expected<Raw, std::string> read() override {
    return settings_thread().run<std::expected<Raw, std::string>>([] { return read_here(); });
  }

 private:
  static std::expected<void, std::string> write_here(const Write& request) {
    auto root = open_settings(kSchema);
    if (!root) return std::unexpected(root.error());
    if (!request.use_proxy) {
      // Direct: the addresses and the bypass list stay as they are.
      if (!g_settings_set_string(root->get(), "mode", "none")) {
        return std::unexpected(std::string("system call failed"));
      }
      g_settings_sync();
      return {};
    }
    std::vector<std::string> entries;
    std::string_view rest = request.bypass;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      entries.emplace_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    std::vector<const gchar*> strv;
    for (const auto& e : entries) strv.push_back(e.c_str());
    strv.push_back(nullptr);

    // The core's mixed port speaks HTTP and HTTPS alike.
    for (const char* scheme : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      auto section = open_settings(scheme);
      if (!section) return std::unexpected(section.error());
      if (!g_settings_set_string(section->get(), "host", request.host.c_str()) ||
          !g_settings_set_int(section->get(), "port", request.port)) {
        return std::unexpected(std::string("system call failed"));
      }
    }
    if (!g_settings_set_strv(root->get(), "ignore-hosts", strv.data()) ||
        !g_settings_set_string(root->get(), "mode", "manual")) {
      return std::unexpected(std::string("system call failed"));
    }
    g_settings_sync();
    return {};
  }

  static std::expected<Raw, std::string> read_here() {
    auto root = open_settings(kSchema);
    if (!root) return std::unexpected(root.error());
    auto http = open_settings("org.gnome.system.proxy.http");
    if (!http) return std::unexpected(http.error());
    Raw raw;
    raw.enabled = get_text(root->get(), "mode") == "manual";
    const std::string host = get_text(http->get(), "host");
    if (!host.empty())
      raw.server = fmt::format("{}:{}", host, g_settings_get_int(http->get(), "port"));
    gchar** hosts = g_settings_get_strv(root->get(), "ignore-hosts");
    for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) {
      if (!raw.bypass.empty()) raw.bypass += ';';
      raw.bypass += *h;
    }
    g_strfreev(hosts);
    return raw;
  }
};

}  // namespace

std::shared_ptr<SystemProxyStore> make_gsettings_proxy_backend() {
  return std::make_shared<GSettingsProxyBackend>();
}

std::shared_ptr<SystemProxyStore> make_system_proxy_store() {
  return make_gsettings_proxy_backend();
}

}  // namespace pexora::platform
