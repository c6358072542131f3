#include "app/plugin.h"

namespace pexora::app {

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view full_name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!full_name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = full_name.substr(kPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, bar), rest.substr(bar + 1)};
}

void PluginHost::add(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
}

std::expected<void, std::string> PluginHost::setup_all() {
  for (const auto& plugin : plugins_) {
    if (auto done = plugin->setup(); !done) return done;
  }
  return {};
}

bool PluginHost::invoke(Call& call) const {
  auto parts = split_plugin_command(call.name);
  if (!parts) return false;
  for (const auto& plugin : plugins_) {
    if (plugin->name() == parts->first) {
      // The name outlives the call's move into a task.
      const std::string command(parts->second);
      return plugin->invoke(command, call);
    }
  }
  return false;
}

bool PluginHost::has_plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin->name() == name) return true;
  }
  return false;
}

}  // namespace pexora::app
