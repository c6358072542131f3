// The shell's plugins: the page calls their commands as
// "plugin:<name>|<command>". The shell checks the front end's capability,
// then routes such a call to the plugin of that name, which answers it
// itself; the command table never sees it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command.h"

namespace pexora::app {

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;
  // Runs once, when the shell starts its plugins.
  virtual std::expected<void, std::string> setup() { return {}; }
  // True when the plugin handles this command (the part after the bar): the
  // call is then answered exactly once through its resolver. False: not
  // handled, the call is left unanswered and the shell refuses it.
  virtual bool invoke(std::string_view command, Call& call) = 0;
};

// "plugin:NAME|COMMAND" as its two parts; none for any other name.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view full_name);

// The program's own plugins, in the order they were registered.
class PluginHost {
 public:
  void add(std::shared_ptr<Plugin> plugin);
  // Each plugin's setup in order; the first failure stops and is returned.
  std::expected<void, std::string> setup_all();
  // Routes a call named "plugin:NAME|COMMAND" to the plugin NAME; false when
  // there is none or it does not handle the command (call left unanswered).
  bool invoke(Call& call) const;
  bool has_plugin(std::string_view name) const;

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
};

}  // namespace pexora::app
