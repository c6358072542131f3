/*
 * Checks that dispatched commands report what the shared AppState holds at the moment of the call,
 * and that a browser status reads back through the state itself. The first test keeps one state in
 * the Dispatcher and in its own hands, then changes it between runs of the same command.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"

namespace pexora {
namespace {

TEST(AppState, CommandsReadTheirPart) {
  auto state = std::make_shared<AppState>();
  app::CommandTable table = app::build_command_table();
  px::Runtime runtime(1, 1);
  app::Dispatcher dispatcher(table, runtime, state);
  auto traffic = *app::find_command("get_traffic_stats");
  auto connected = *app::find_command("get_connection_status");
  EXPECT_EQ(dispatcher.run(traffic, app::Json::object()).value.dump(),
            R"({"upload":0,"download":0,"upload_speed":0,"download_speed":0})");
  EXPECT_EQ(dispatcher.run(connected, app::Json::object()).value, false);
  state->set_connected(true);
  EXPECT_EQ(dispatcher.run(connected, app::Json::object()).value, true);
  state->set_connected(false);
  EXPECT_EQ(dispatcher.run(connected, app::Json::object()).value, false);
}

TEST(AppState, BrowserStatusRoundTrips) {
  AppState state;
  state.set_browser_status({state::BrowserStatus::Kind::Open, {}});
  EXPECT_TRUE(state.is_browser_window_open());
  // Replacing the Open status with a failed one must also turn is_browser_window_open false.
  state.set_browser_status(state::BrowserStatus::failed("no webview"));
  EXPECT_EQ(state.browser_status().error, "no webview");
  EXPECT_FALSE(state.is_browser_window_open());
}

}  // namespace
}  // namespace pexora
