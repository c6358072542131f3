// What the shell's plugin commands share across their files: reading their
// arguments, and the state the rows keep (resources by id, the page's menus,
// its application listeners). Only the rows' own files include it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "shell/gtk/image_plugin.h"
#include "shell/gtk/menu_plugin.h"
#include "shell/gtk/shell_plugins.h"

namespace pexora::shell {

namespace plugin_args {

using Json = PluginJson;

// One read or write moves at most this much; a page that wants more asks
// again.
inline constexpr std::size_t kMaxTransferBytes = 16 << 20;

inline std::unexpected<std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

inline std::optional<std::string> text_of(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::expected<std::string, std::string> required_text(const Json& args,
                                                             std::string_view key) {
  auto value = text_of(args, key);
  if (!value) return failure(fmt::format("missing required key {}", key));
  return *value;
}

inline const Json& member(const Json& args, std::string_view key) {
  static const Json none;
  if (!args.is_object()) return none;
  auto it = args.find(key);
  return it == args.end() ? none : *it;
}

inline bool flag_of(const Json& object, std::string_view key, bool fallback = false) {
  const Json& v = member(object, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

inline std::expected<std::int64_t, std::string> integer_of(const Json& args, std::string_view key) {
  const Json& v = member(args, key);
  if (!v.is_number_integer()) return failure(fmt::format("missing required key {}", key));
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) {
    return failure(fmt::format("{} is out of range", key));
  }
  return v.get<std::int64_t>();
}

// Bytes as the page sends them: an array of numbers 0-255.
inline std::expected<std::vector<unsigned char>, std::string> bytes_of(const Json& value,
                                                                       std::string_view key) {
  if (!value.is_array()) return failure(fmt::format("{} must be an array of bytes", key));
  if (value.size() > kMaxTransferBytes) return failure(fmt::format("{} is too large", key));
  std::vector<unsigned char> out;
  out.reserve(value.size());
  for (const auto& b : value) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
      return failure(fmt::format("{} must be an array of bytes", key));
    }
    out.push_back(static_cast<unsigned char>(b.get<int>()));
  }
  return out;
}

inline Json bytes_json(std::string_view bytes) {
  Json out = Json::array();
  for (unsigned char c : bytes) out.push_back(static_cast<int>(c));
  return out;
}

// How a file command treats the path's last part when it is a link.
enum class Links { Follow, Own };

}  // namespace plugin_args

struct ShellPlugins::State {
  using Json = PluginJson;

  struct OpenFile {
    int fd = -1;
    std::filesystem::path path;
  };
  struct LineReader {
    std::unique_ptr<std::ifstream> in;
  };
  struct Watcher {
    std::vector<GFileMonitor*> monitors;
  };
  struct Tray {
    std::string id;
  };
  using Image = std::shared_ptr<const ImageData>;
  using Menu = std::shared_ptr<MenuNode>;
  using Resource = std::variant<OpenFile, LineReader, Watcher, Tray, Image, Menu>;

  struct Shown {
    std::int64_t id;
    std::uint32_t desktop_id;
    std::string title;
    std::string body;
  };

  // A page's listener of an application event, by the channel it gave.
  struct AppListener {
    std::string event;
    std::uint32_t channel;
  };

  ShellFacilities& facilities;
  const ProgramFacts program;
  std::map<std::int64_t, Resource> resources;
  std::int64_t next_rid = 1;
  std::int64_t next_listener = 1;
  std::int64_t next_notification = 1;
  int next_tray = 1;
  std::vector<Shown> shown;
  Json channels = Json::array();
  Json action_types = Json::array();
  std::vector<AppListener> app_listeners;
  MenuStore menus;

  State(ShellFacilities& f, ProgramFacts p) : facilities(f), program(std::move(p)) {}
  ~State();

  std::int64_t add(Resource r);
  void close(std::int64_t rid);

  // The resource "rid" names, of the type T; "resource id N is invalid"
  // otherwise.
  template <typename T>
  std::expected<T*, std::string> resource(const Json& args) {
    auto rid = plugin_args::integer_of(args, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto it = resources.find(*rid);
    T* found = it == resources.end() ? nullptr : std::get_if<T>(&it->second);
    if (found == nullptr)
      return plugin_args::failure(fmt::format("resource id {} is invalid", *rid));
    return found;
  }

  // The path a file command names: "path" (or another key), relative to
  // options.baseDir when that is given, inside the download folder.
  std::expected<std::filesystem::path, std::string> fs_path(const Json& args, std::string_view key,
                                                            std::string_view base_key,
                                                            plugin_args::Links links);

  void watched(GFileMonitor* monitor, GFile* file, GFile* other, GFileMonitorEvent event);
};

}  // namespace pexora::shell
