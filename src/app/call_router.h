// The one way a page's call goes into the program, whichever shell carried
// it: a shell turns its transport's message into a Call, hands it here, and
// turns what comes back (the call's resolver, or the refusal returned) into
// its transport's answer. Here the call is told apart as a command of the
// table or a plugin command ("plugin:NAME|COMMAND"), checked against the
// front end's capability, and handed to the dispatcher, to the program's own
// plugins or to the shell's own plugin commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"

namespace pexora::app {

class Dispatcher;
class FrontendCapability;
class PluginHost;

// The plugin commands a shell serves itself ("plugin:window|minimize" in the
// desktop shell), tried after the program's own plugins.
class ShellCommands {
 public:
  virtual ~ShellCommands() = default;
  // True when served: the call is then answered exactly once through its
  // resolver, maybe later. False: the call is left as it was.
  virtual bool invoke(std::string_view plugin, std::string_view command, Call& call) = 0;
};

// Why a call was not taken; its resolver was then not used.
struct Refusal {
  enum class Reason : std::uint8_t {
    NotGranted,   // a plugin command the capability does not grant this page
    NotFrontEnd,  // a command of the table from a page that is not the front end
    NotFound,     // no command or plugin command of that name
  };
  Reason reason;
  // "Command <name> not allowed by ACL" or "Command <name> not found", the
  // text the page is answered with.
  std::string text;
};

class CallRouter {
 public:
  // plugins and shell_commands may be null (none).
  CallRouter(const Dispatcher& dispatcher, const FrontendCapability& capability,
             const PluginHost* plugins, ShellCommands* shell_commands = nullptr);

  // None: the call was taken and its resolver answers it exactly once (maybe
  // before this returns). from_front_end says whether the calling page is
  // the embedded front end; only it may call the table's commands.
  std::optional<Refusal> route(Call call, bool from_front_end) const;

 private:
  const Dispatcher& dispatcher_;
  const FrontendCapability& capability_;
  const PluginHost* plugins_;
  ShellCommands* shell_commands_;
};

}  // namespace pexora::app
