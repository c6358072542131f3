#include "commands/system/tun_commands.h"

#include <gtest/gtest.h>

#include "system/tun_state.h"

namespace pexora::commands {
namespace {

TEST(TunRecordCommands, DisableReportsItsDurationAndClearsTheRecord) {
  system::tun_manager().set_enabled(true);
  app::Json took = disable_tun_mode();
  EXPECT_FALSE(system::tun_manager().state().enabled);
  ASSERT_TRUE(took.is_object());
  EXPECT_EQ(took.size(), 2u);
  EXPECT_TRUE(took["secs"].is_number_unsigned());
  EXPECT_LT(took["nanos"].get<std::uint64_t>(), 1'000'000'000u);
}

}  // namespace
}  // namespace pexora::commands
