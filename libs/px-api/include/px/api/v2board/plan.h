// The shop's plan record and the plan-list fetch (GET /user/plan/fetch).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/api/cache.h"
#include "px/api/transport.h"
#include "px/api/v2board/record_reader.h"
#include "px/api/v2board/session.h"

namespace px::api {

// The optional members keep "not given" apart from zero: a month_price holding 0 is a price, an
// empty one is none, and the two compare as different.
struct Plan {
  std::int64_t id = 0;
  std::int64_t group_id = 0;
  std::int64_t transfer_enable = 0;
  std::string name;
  bool show = false;
  std::optional<std::int64_t> sort;
  bool renew = false;
  std::optional<std::string> content;
  std::optional<std::int64_t> month_price;
  std::optional<std::int64_t> quarter_price;
  std::optional<std::int64_t> half_year_price;
  std::optional<std::int64_t> year_price;
  std::optional<std::int64_t> two_year_price;
  std::optional<std::int64_t> three_year_price;
  std::optional<std::int64_t> onetime_price;
  std::optional<std::int64_t> reset_price;
  std::optional<std::int64_t> reset_traffic_method;
  std::optional<std::int64_t> device_limit;
  std::optional<std::int64_t> speed_limit;
  std::optional<std::int64_t> capacity_limit;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Compares member by member, the timestamps included, so two records that differ in updated_at
  // alone are not equal.
  bool operator==(const Plan&) const = default;
};

// The payment periods: the seven price keys, in this order.
inline constexpr std::string_view kPaymentPeriods[] = {
    "month_price",    "quarter_price",    "half_year_price", "year_price",
    "two_year_price", "three_year_price", "onetime_price",
};
// The array above has no reset_price, although Plan holds one beside the seven period prices.
bool is_payment_period(std::string_view period);

// Takes one value that is already parsed, while read_plan_list starts from JSON text; both report
// a failure as plain text and not as an AppError.
std::expected<Plan, std::string> read_plan(const records::Json& value);
std::expected<std::vector<Plan>, std::string> read_plan_list(std::string_view json_text);
records::Json plan_to_json(const Plan& plan);
void serialize_plan(const Plan& plan, std::string& out);
std::string serialize_plan_list(const std::vector<Plan>& plans);

inline constexpr std::string_view kPlanListFailed = "获取套餐列表失败";

// The request alone: GET /user/plan/fetch with auth_data as Authorization.
std::expected<std::vector<Plan>, px::AppError> request_plan_list(const ApiClient& client,
                                                                 std::string_view authorization);
// The whole fetch for the signed-in user, through the session's handling.
std::expected<std::vector<Plan>, px::AppError> fetch_plan_list(PanelSession& session);

// Lets a plan list pass through the response cache as JSON text, written and read by the two list
// functions above.
template <>
struct CacheCodec<std::vector<Plan>> {
  // The return type leaves room for an error, but serialize_plan_list gives a plain string, so
  // this side always succeeds.
  static std::expected<std::string, std::string> write(const std::vector<Plan>& plans) {
    return serialize_plan_list(plans);
  }
  // A text that read_plan_list refuses comes back as its error, not as an empty list, so the
  // caller can tell a bad entry from a shop without plans.
  static std::expected<std::vector<Plan>, std::string> read(std::string_view text) {
    return read_plan_list(text);
  }
};

}  // namespace px::api
