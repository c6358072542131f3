#include "app/command_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"

namespace pexora::app {
namespace {

namespace fs = std::filesystem;

int forty_two() {
  return 42;
}
Json forty_two_json() {
  return 42;
}

// The command names the front end's sources call: the first argument of an
// invoke (plain, typed or with a timeout) or of the start's timed call, when
// it is a literal. The plugin's "plugin:vpn|..." calls are no table rows and
// do not match.
std::set<std::string> front_end_command_names(const fs::path& sources) {
  static const std::regex call(
      R"re(\b(?:\w*[iI]nvoke\w*|timed)\s*(?:<[^()]*?>)?\(\s*['"`]([a-z][a-z0-9_]*)['"`])re");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(sources)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".ts" && ext != ".tsx")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

TEST(CommandTable, IsSortedWithUniqueNamesAndThreeInlineRows) {
  std::set<std::string> inline_rows;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const CommandSpec& spec = kCommandSpecs[i];
    if (i > 0) {
      EXPECT_LT(kCommandSpecs[i - 1].name, spec.name);
    }
    EXPECT_EQ(find_command(spec.name), i) << spec.name;
    if (spec.mode == Mode::Inline) inline_rows.insert(std::string(spec.name));
  }
  EXPECT_EQ(inline_rows,
            (std::set<std::string>{"get_auth_right_ui_variant", "get_event_names", "get_version"}));
}

// Building the table also proves that every area binds only its own rows
// (a registrar throws on a row of another area) and that each body takes
// its row's parameters.
TEST(CommandTable, BindsABodyToEveryRow) {
  const CommandTable built = build_command_table();
  EXPECT_EQ(built.bound_count(), kCommandCount);
}

TEST(CommandTable, RefusesToBeBuiltWithARowLeftWithoutBody) {
  CommandTable table;
  table.registrar(Area::App).bind<&forty_two_json>("get_version");
  try {
    table.require_all_bound();
    ADD_FAILURE() << "a table without bodies was accepted";
  } catch (const std::logic_error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("commands without a body: ")) << what;
    EXPECT_NE(what.find("check_proxy"), std::string::npos) << what;
    EXPECT_NE(what.find("get_auth_right_ui_variant, "), std::string::npos) << what;
    EXPECT_EQ(what.find("get_version"), std::string::npos) << what;
  }
  EXPECT_NO_THROW(build_command_table().require_all_bound());
}

// The front end calls commands by name; each name it calls must be a row with
// a body, or the call would fail only when the page makes it.
TEST(CommandTable, HoldsABodyForEveryCommandTheFrontEndCalls) {
  const std::set<std::string> called = front_end_command_names(PX_FRONTEND_SRC_DIR);
  // Far fewer would mean the scan no longer sees how the page calls.
  ASSERT_GE(called.size(), 50U) << "the scan of " << PX_FRONTEND_SRC_DIR << " found too few calls";
  const CommandTable built = build_command_table();
  for (const std::string& name : called) {
    auto index = find_command(name);
    ASSERT_TRUE(index.has_value()) << "the front end calls " << name << ", which is no command";
    EXPECT_TRUE(built.is_bound(*index)) << name;
  }
}

TEST(CommandTable, MatchesWholeNamesOnly) {
  for (const char* name : {"get_version ", " get_version", "GET_VERSION", "Get_version",
                           "get_versio", "get_version_", "", "get_proxy_group", "get_proxies\n"}) {
    EXPECT_FALSE(find_command(name).has_value()) << '"' << name << '"';
  }
  EXPECT_TRUE(find_command("get_proxy").has_value());
  EXPECT_TRUE(find_command("get_proxy_groups").has_value());
}

std::expected<int, px::AppError> text_and_port(std::string, std::uint16_t) {
  return 1;
}

TEST(CommandTable, RefusesABodyWhoseParametersOrAreaDifferFromItsRow) {
  CommandTable table;
  auto browser = table.registrar(Area::Browser);
  EXPECT_THROW(browser.bind<&forty_two>("no_such_command"), std::logic_error);
  EXPECT_THROW(browser.bind<&forty_two>("check_proxy"), std::logic_error);  // too few
  EXPECT_THROW(table.registrar(Area::Connection).bind<&text_and_port>("close_connection"),
               std::logic_error);  // too many
  EXPECT_THROW(table.registrar(Area::Account).bind<&text_and_port>("check_coupon"),
               std::logic_error);  // types differ
  EXPECT_THROW(table.registrar(Area::Proxy).bind<&text_and_port>("check_proxy"),
               std::logic_error);  // another area's row
  EXPECT_FALSE(table.is_bound(*find_command("check_proxy")));
  browser.bind<&text_and_port>("check_proxy");
  EXPECT_THROW(browser.bind<&text_and_port>("check_proxy"), std::logic_error);  // bound twice
}

TEST(CommandTable, ARowWithoutBodyChecksItsArgumentsThenSaysNotBuilt) {
  CommandTable table;
  px::Runtime runtime(1, 1);
  Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());
  auto i = *find_command("check_proxy");
  Outcome bad = dispatcher.run(i, Json{{"host", "h"}, {"port", 70000}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `port` for command `check_proxy`: invalid value: integer `70000`, "
            "expected u16");
  Outcome good = dispatcher.run(i, Json{{"host", "h"}, {"port", 7890}});
  ASSERT_FALSE(good.ok);
  Json record = Json::parse(good.value.get<std::string>());
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["message"], "运行时错误: check_proxy: not built yet");
}

}  // namespace
}  // namespace pexora::app
