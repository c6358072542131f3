// The command's reading of the stored subscription, through the command table.
#include "commands/config/country_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "state/subscription_file.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

namespace fs = std::filesystem;
using app::Json;

TEST(GroupNodesTest, CommandReadsTheStoredSubscription) {
  test_support::ensure_test_paths();
  const fs::path file = state::subscription_file_path();
  // Clears any file left by an earlier test, since the first call below has to meet a missing
  // subscription. Removing a path that does not exist is not an error.
  fs::remove(file);
  app::CommandTable table = app::build_command_table();
  px::Runtime runtime{2, 2};
  app::Dispatcher dispatcher{table, runtime, std::make_shared<AppState>()};
  auto call = [&] {
    return dispatcher.run(*app::find_command("get_nodes_grouped_by_country"), Json::object());
  };

  auto missing = call();
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.value.dump().find("订阅文件不存在"), std::string::npos) << missing.value.dump();

  // An output stream creates a file but not its directory, so the parent has to exist first.
  fs::create_directories(file.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it. "SG 1" then gives the one country checked below.
  std::ofstream(file) << "proxies:\n  - {name: 'SG 1', type: ss, server: s, port: 1}\n";
  auto found = call();
  ASSERT_TRUE(found.ok) << found.value.dump();
  ASSERT_TRUE(found.text);  // written as text, not built as a value
  EXPECT_EQ(found.result()["countries"][0]["code"], "SG");
  fs::remove(file);
}

}  // namespace
}  // namespace pexora::commands
