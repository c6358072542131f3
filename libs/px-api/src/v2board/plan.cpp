#include "px/api/v2board/plan.h"

#include <algorithm>
#include <array>

#include "list_fetch.h"

namespace px::api {
namespace {

using namespace records;
using P = Plan;

constexpr std::array<FieldSpec<P>, 22> kPlanFields{{
    {"id", "", kRequired, member_rule<&P::id, &lenient_int>},
    {"group_id", "", kOptional, member_rule<&P::group_id, &lenient_int>},
    {"transfer_enable", "", kOptional, member_rule<&P::transfer_enable, &lenient_int>},
    {"name", "", kRequired, member_rule<&P::name, &strict_text>},
    {"show", "", kOptional, member_rule<&P::show, &lenient_flag>},
    {"sort", "", kOptional, member_rule<&P::sort, &lenient_opt_int>},
    {"renew", "", kOptional, member_rule<&P::renew, &lenient_flag>},
    {"content", "", kOptional, member_rule<&P::content, &optional_text>},
    {"month_price", "", kOptional, member_rule<&P::month_price, &lenient_opt_int>},
    {"quarter_price", "", kOptional, member_rule<&P::quarter_price, &lenient_opt_int>},
    {"half_year_price", "", kOptional, member_rule<&P::half_year_price, &lenient_opt_int>},
    {"year_price", "", kOptional, member_rule<&P::year_price, &lenient_opt_int>},
    {"two_year_price", "", kOptional, member_rule<&P::two_year_price, &lenient_opt_int>},
    {"three_year_price", "", kOptional, member_rule<&P::three_year_price, &lenient_opt_int>},
    {"onetime_price", "", kOptional, member_rule<&P::onetime_price, &lenient_opt_int>},
    {"reset_price", "", kOptional, member_rule<&P::reset_price, &lenient_opt_int>},
    {"reset_traffic_method", "", kOptional,
     member_rule<&P::reset_traffic_method, &lenient_opt_int>},
    {"device_limit", "", kOptional, member_rule<&P::device_limit, &lenient_opt_int>},
    {"speed_limit", "", kOptional, member_rule<&P::speed_limit, &lenient_opt_int>},
    {"capacity_limit", "", kOptional, member_rule<&P::capacity_limit, &lenient_opt_int>},
    {"created_at", "", kOptional, member_rule<&P::created_at, &lenient_int>},
    {"updated_at", "", kOptional, member_rule<&P::updated_at, &lenient_int>},
}};

}  // namespace

bool is_payment_period(std::string_view period) {
  return std::find(std::begin(kPaymentPeriods), std::end(kPaymentPeriods), period) !=
         std::end(kPaymentPeriods);
}

std::expected<Plan, std::string> read_plan(const Json& value) {
  return read_record<P>(value, "Plan", kPlanFields);
}

std::expected<std::vector<Plan>, std::string> read_plan_list(std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_list<Plan>(*value, [](const Json& v) { return read_plan(v); });
}

Json plan_to_json(const Plan& plan) {
  return write_record<P>(plan, kPlanFields);
}

void serialize_plan(const Plan& plan, std::string& out) {
  out += dump(plan_to_json(plan));
}

std::string serialize_plan_list(const std::vector<Plan>& plans) {
  return dump(write_list<P>(plans, kPlanFields));
}

std::expected<std::vector<Plan>, px::AppError> request_plan_list(const ApiClient& client,
                                                                 std::string_view authorization) {
  return detail::request_record_list<Plan>(client, authorization, "/user/plan/fetch",
                                           kPlanListFailed,
                                           [](const Json& v) { return read_plan(v); });
}

std::expected<std::vector<Plan>, px::AppError> fetch_plan_list(PanelSession& session) {
  return run_panel_fetch<std::vector<Plan>>(session,
                                            [](const ApiClient& client, const std::string& auth) {
                                              return request_plan_list(client, auth);
                                            });
}

}  // namespace px::api
