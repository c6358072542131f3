/*
 * Checks invite_stat_from_values on number lists: numeric strings parse, 2.6 rounds to 3, null and
 * "x" become 0, a sixth value is ignored, fewer than five give nullopt.
 */
#include "px/api/v2board/invite.h"

#include <gtest/gtest.h>

namespace px::api {
namespace {

TEST(InviteStat, ReadsFiveLenientNumbers) {
  auto values = nlohmann::json::parse(R"(["3", 2.6, null, "x", 5, 9])");
  EXPECT_EQ(invite_stat_from_values(values.get<std::vector<nlohmann::json>>()),
            (InviteStat{3, 3, 0, 0, 5}));
  auto four = nlohmann::json::parse("[1, 2, 3, 4]");
  EXPECT_EQ(invite_stat_from_values(four.get<std::vector<nlohmann::json>>()), std::nullopt);
  EXPECT_EQ(invite_stat_from_values(std::vector<nlohmann::json>{}), std::nullopt);
}

}  // namespace
}  // namespace px::api
