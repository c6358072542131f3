#include "px/api/v2board/invite.h"

#include "px/utils/lenient.h"

namespace px::api {
namespace {

template <typename J>
std::optional<InviteStat> from_values(const std::vector<J>& values) {
  if (values.size() < 5) return std::nullopt;
  auto at = [&](std::size_t i) { return lenient_int_from_value(values[i]).value_or(0); };
  return InviteStat{at(0), at(1), at(2), at(3), at(4)};
}

}  // namespace

std::optional<InviteStat> invite_stat_from_values(const std::vector<nlohmann::json>& values) {
  return from_values(values);
}

std::optional<InviteStat> invite_stat_from_values(
    const std::vector<nlohmann::ordered_json>& values) {
  return from_values(values);
}

}  // namespace px::api
