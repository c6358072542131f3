// The way a page's call goes, whichever shell carried it: which calls reach
// the table, the program's plugins and the shell's own commands, in which
// order, and which are refused with what.
#include "app/call_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/plugin.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"

namespace pexora::app {
namespace {

// Serves the listed commands and answers each with its own name.
class NamedPlugin final : public Plugin {
 public:
  NamedPlugin(std::string name, std::set<std::string, std::less<>> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  bool invoke(std::string_view command, Call& call) override {
    if (!commands_.contains(command)) return false;
    call.resolver.reply(Json("program plugin").dump());
    return true;
  }

 private:
  std::string name_;
  std::set<std::string, std::less<>> commands_;
};

class ListedShellCommands final : public ShellCommands {
 public:
  explicit ListedShellCommands(std::set<std::string, std::less<>> keys) : keys_(std::move(keys)) {}
  bool invoke(std::string_view plugin, std::string_view command, Call& call) override {
    if (!keys_.contains(std::string(plugin) + "|" + std::string(command))) return false;
    call.resolver.reply(Json("shell").dump());
    return true;
  }

 private:
  std::set<std::string, std::less<>> keys_;
};

// What became of one call: the reply's text, the rejection's value, or the
// refusal; never two of them.
struct Fate {
  std::optional<std::string> reply;
  std::optional<Json> rejection;
  std::optional<Refusal> refusal;
  int answers = 0;
};

class CallRouterTest : public ::testing::Test {
 protected:
  CallRouterTest() : table_(build_command_table()), dispatcher_(table_, runtime_, state_) {
    plugins_.add(
        std::make_shared<NamedPlugin>("vpn", std::set<std::string, std::less<>>{"getVpnStatus"}));
    // The program's plugins come first, even for a name a shell serves too.
    plugins_.add(
        std::make_shared<NamedPlugin>("app", std::set<std::string, std::less<>>{"version"}));
  }

  Fate route(const CallRouter& router, std::string name, bool from_front_end,
             std::string window = "main") {
    Fate fate;
    Call call;
    call.name = std::move(name);
    call.window = std::move(window);
    call.resolver = Resolver(
        [&fate](std::string text) {
          fate.reply = std::move(text);
          ++fate.answers;
        },
        [&fate](Json value) {
          fate.rejection = std::move(value);
          ++fate.answers;
        });
    fate.refusal = router.route(std::move(call), from_front_end);
    return fate;
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  CommandTable table_;
  px::Runtime runtime_{1, 1};
  Dispatcher dispatcher_;
  FrontendCapability capability_;
  PluginHost plugins_;
  ListedShellCommands shell_{{"window|minimize", "app|version", "app|name"}};
};

TEST_F(CallRouterTest, EachCallGoesToTheOneThatServesItOrIsRefusedWithItsText) {
  using enum Refusal::Reason;
  struct Case {
    std::string name;
    bool from_front_end;
    std::string window;
    std::optional<std::string> reply;  // taken: the answer
    std::optional<Refusal::Reason> refused;
  };
  const std::vector<Case> cases{
      // The table's inline command answers before the call returns.
      {"get_version", true, "main", "\"1.0.0\"", std::nullopt},
      {"get_version", false, "main", std::nullopt, NotFrontEnd},
      {"GET_VERSION", true, "main", std::nullopt, NotFound},
      {"plugin:vpn|getVpnStatus", true, "main", "\"program plugin\"", std::nullopt},
      {"plugin:app|version", true, "main", "\"program plugin\"", std::nullopt},
      {"plugin:app|name", true, "main", "\"shell\"", std::nullopt},
      {"plugin:window|minimize", true, "main", "\"shell\"", std::nullopt},
      // Granted, but served by none.
      {"plugin:window|theme", true, "main", std::nullopt, NotFound},
      {"plugin:vpn|startVpn", true, "main", std::nullopt, NotFound},
      // The capability: granted commands only, to the main window's front end.
      {"plugin:window|maximize", true, "main", std::nullopt, NotGranted},
      {"plugin:window|minimize", false, "main", std::nullopt, NotGranted},
      {"plugin:window|minimize", true, "other", std::nullopt, NotGranted},
      {"plugin:window", true, "main", std::nullopt, NotGranted},
  };
  const CallRouter router(dispatcher_, capability_, &plugins_, &shell_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.from_front_end ? " from the front end" : " from elsewhere") + " in " +
                 c.window);
    const Fate fate = route(router, c.name, c.from_front_end, c.window);
    EXPECT_EQ(fate.reply, c.reply);
    EXPECT_FALSE(fate.rejection.has_value());
    EXPECT_EQ(fate.answers, c.reply ? 1 : 0);
    ASSERT_EQ(fate.refusal.has_value(), c.refused.has_value());
    if (!c.refused) continue;
    EXPECT_EQ(fate.refusal->reason, *c.refused);
    EXPECT_EQ(fate.refusal->text, *c.refused == NotFound
                                      ? "Command " + c.name + " not found"
                                      : "Command " + c.name + " not allowed by ACL");
  }
}

TEST_F(CallRouterTest, WithoutPluginsOrShellCommandsAGrantedPluginCommandIsNotFound) {
  // The loopback bridge's routes: the table and nothing else.
  const CallRouter router(dispatcher_, capability_, nullptr);
  for (std::string name : {"plugin:vpn|getVpnStatus", "plugin:window|minimize"}) {
    const Fate fate = route(router, name, true);
    ASSERT_TRUE(fate.refusal.has_value()) << name;
    EXPECT_EQ(fate.refusal->reason, Refusal::Reason::NotFound) << name;
    EXPECT_EQ(fate.answers, 0) << name;
  }
  EXPECT_EQ(route(router, "get_version", true).reply, "\"1.0.0\"");
}

}  // namespace
}  // namespace pexora::app
