// GNOME proxy settings through GSettings, every call on one settings thread.
#include "platform/linux/gsettings_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <charconv>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "px/utils/text.h"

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

// A decimal octet as the Windows patterns and CIDR texts write it: 0-255,
// no sign, no leading zero.
std::optional<int> octet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// "10.*", "192.168.*", "10.1.2.*" -> the range they name.
std::optional<std::string> wildcard_to_cidr(std::string_view entry) {
  if (!entry.ends_with(".*")) return std::nullopt;
  const auto octets = split_dots(entry.substr(0, entry.size() - 2));
  if (octets.size() > 3) return std::nullopt;
  std::string cidr;
  for (std::string_view o : octets) {
    if (!octet(o)) return std::nullopt;
    cidr += std::string(o) + ".";
  }
  for (std::size_t i = octets.size(); i < 4; ++i) cidr += "0.";
  cidr.pop_back();
  return fmt::format("{}/{}", cidr, octets.size() * 8);
}

// "10.0.0.0/8", "192.168.0.0/16", "10.1.2.0/24" -> the wildcard form.
std::optional<std::string> cidr_to_wildcard(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view bits = entry.substr(slash + 1);
  // Whole octets only: the wildcard form has no other widths.
  const std::size_t kept = bits == "8" ? 1 : bits == "16" ? 2 : bits == "24" ? 3 : 0;
  if (kept == 0) return std::nullopt;
  const auto octets = split_dots(entry.substr(0, slash));
  if (octets.size() != 4) return std::nullopt;
  std::string wildcard;
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = octet(octets[i]);
    if (!value) return std::nullopt;
    if (i >= kept && *value != 0) return std::nullopt;
    if (i < kept) wildcard += std::string(octets[i]) + ".";
  }
  return wildcard + "*";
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
    const std::vector<std::string> entries = gnome_ignore_hosts(request.bypass);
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
    std::vector<std::string> entries;
    for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) entries.emplace_back(*h);
    g_strfreev(hosts);
    raw.bypass = bypass_from_gnome(entries);
    return raw;
  }
};

}  // namespace

std::vector<std::string> gnome_ignore_hosts(std::string_view bypass) {
  std::vector<std::string> hosts;
  for (;;) {
    const auto semi = bypass.find(';');
    const std::string_view entry = px::trim_ascii(bypass.substr(0, semi));
    if (auto range = wildcard_to_cidr(entry)) {
      hosts.push_back(std::move(*range));
    } else if (!entry.empty() && !px::ascii_iequals(entry, "<local>")) {
      // Names without a dot have no form in GNOME; they go through the proxy.
      hosts.emplace_back(entry);
    }
    if (semi == std::string_view::npos) return hosts;
    bypass.remove_prefix(semi + 1);
  }
}

std::string bypass_from_gnome(const std::vector<std::string>& hosts) {
  std::string bypass;
  for (const std::string& host : hosts) {
    const std::string_view entry = px::trim_ascii(host);
    if (entry.empty()) continue;
    if (!bypass.empty()) bypass += ';';
    if (auto wildcard = cidr_to_wildcard(entry)) {
      bypass += *wildcard;
    } else {
      bypass += entry;
    }
  }
  return bypass;
}

std::shared_ptr<SystemProxyStore> make_gsettings_proxy_backend() {
  return std::make_shared<GSettingsProxyBackend>();
}

std::shared_ptr<SystemProxyStore> make_system_proxy_store() {
  return make_gsettings_proxy_backend();
}

}  // namespace pexora::platform
