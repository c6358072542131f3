#include "platform/linux/gsettings_proxy.h"

#include <gio/gio.h>

#include <string>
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

class GSettingsProxyBackend final : public system::SystemProxyBackend {
 public:
  std::expected<void, std::string> write(const Write& request) override {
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

  std::expected<Raw, std::string> read() override {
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

std::shared_ptr<system::SystemProxyBackend> make_gsettings_proxy_backend() {
  return std::make_shared<GSettingsProxyBackend>();
}

}  // namespace pexora::platform
