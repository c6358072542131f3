// The panel's invitation statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace px::api {

struct InviteStat {
  std::int64_t registered_users = 0;
  std::int64_t valid_commission = 0;
  std::int64_t pending_commission = 0;
  std::int64_t commission_rate = 0;
  std::int64_t available_commission = 0;

  bool operator==(const InviteStat&) const = default;
};

// The panel sends the statistics as an array of five numbers in the fields'
// order; fewer than five gives none, an unreadable item counts as 0.
std::optional<InviteStat> invite_stat_from_values(const std::vector<nlohmann::json>& values);
std::optional<InviteStat> invite_stat_from_values(
    const std::vector<nlohmann::ordered_json>& values);

}  // namespace px::api
