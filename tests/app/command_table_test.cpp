#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"

namespace pexora::app {
namespace {

// Whether build_command_table() binds a body to the row.
enum Built : bool { kNoBody = false, kBound = true };

struct Expected {
  const char* name;
  bool is_inline;
  const char* params;
  Area area;
  Built built;
};

constexpr Expected kExpected[] = {
#include "app/command_list.inc"
};

std::string describe(const ParamSpec& p) {
  if (p.kind == ArgKind::State) return "state";
  std::string type;
  switch (p.kind) {
    case ArgKind::Text:
      type = "text";
      break;
    case ArgKind::Bool:
      type = "bool";
      break;
    case ArgKind::I32:
      type = "i32";
      break;
    case ArgKind::U16:
      type = "u16";
      break;
    case ArgKind::U32:
      type = "u32";
      break;
    case ArgKind::U64:
      type = "u64";
      break;
    case ArgKind::TextList:
      type = "[text]";
      break;
    case ArgKind::Record:
      type = std::string(p.record);
      break;
    case ArgKind::RecordList:
      type = fmt::format("[{}]", p.record);
      break;
    case ArgKind::State:
      break;
  }
  return fmt::format("{}: {}{}", p.key, type, p.optional ? "?" : "");
}

// Building the table also proves that every area binds only its own rows:
// a registrar throws on a row of another area.
TEST(CommandTable, HoldsExactlyTheListedCommandsWithTheirParametersAreasAndBodies) {
  ASSERT_EQ(std::size(kExpected), kCommandCount);
  const CommandTable built = build_command_table();
  std::set<std::string> listed;
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.name);
    listed.insert(e.name);
    auto index = find_command(e.name);
    ASSERT_TRUE(index.has_value());
    const CommandSpec& spec = kCommandSpecs[*index];
    EXPECT_EQ(spec.mode == Mode::Inline, e.is_inline);
    EXPECT_EQ(area_name(spec.area), area_name(e.area));
    EXPECT_EQ(built.is_bound(*index), e.built == kBound);
    std::string params;
    for (const ParamSpec& p : spec.params.view()) {
      if (!params.empty()) params += "; ";
      params += describe(p);
    }
    EXPECT_EQ(params, e.params);
  }
  EXPECT_EQ(listed.size(), kCommandCount);
  std::size_t inline_count = 0;
  for (const CommandSpec& spec : kCommandSpecs) inline_count += spec.mode == Mode::Inline;
  EXPECT_EQ(inline_count, 3U);
}

TEST(CommandTable, MatchesWholeNamesOnly) {
  for (const char* name : {"get_version ", " get_version", "GET_VERSION", "Get_version",
                           "get_versio", "get_version_", "", "get_proxy_group", "get_proxies\n"}) {
    EXPECT_FALSE(find_command(name).has_value()) << '"' << name << '"';
  }
  EXPECT_TRUE(find_command("get_proxy").has_value());
  EXPECT_TRUE(find_command("get_proxy_groups").has_value());
}

int forty_two() {
  return 42;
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
