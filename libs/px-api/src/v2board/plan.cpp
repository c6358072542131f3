#include "px/api/v2board/plan.h"

#include <algorithm>
#include <array>

#include "list_fetch.h"

namespace px::api {
namespace {

using namespace records;
using P = Plan;

constexpr std::array<FieldSpec<P>, 22> kPlanFields{{
    {"id", "", kRequired, &lenient_int_into<P, &P::id>},
    {"group_id", "", kOptional, &lenient_int_into<P, &P::group_id>},
    {"transfer_enable", "", kOptional, &lenient_int_into<P, &P::transfer_enable>},
    {"name", "", kRequired, &strict_text_into<P, &P::name>},
    {"show", "", kOptional, &lenient_flag_into<P, &P::show>},
    {"sort", "", kOptional, &lenient_opt_int_into<P, &P::sort>},
    {"renew", "", kOptional, &lenient_flag_into<P, &P::renew>},
    {"content", "", kOptional, &optional_text_into<P, &P::content>},
    {"month_price", "", kOptional, &lenient_opt_int_into<P, &P::month_price>},
    {"quarter_price", "", kOptional, &lenient_opt_int_into<P, &P::quarter_price>},
    {"half_year_price", "", kOptional, &lenient_opt_int_into<P, &P::half_year_price>},
    {"year_price", "", kOptional, &lenient_opt_int_into<P, &P::year_price>},
    {"two_year_price", "", kOptional, &lenient_opt_int_into<P, &P::two_year_price>},
    {"three_year_price", "", kOptional, &lenient_opt_int_into<P, &P::three_year_price>},
    {"onetime_price", "", kOptional, &lenient_opt_int_into<P, &P::onetime_price>},
    {"reset_price", "", kOptional, &lenient_opt_int_into<P, &P::reset_price>},
    {"reset_traffic_method", "", kOptional, &lenient_opt_int_into<P, &P::reset_traffic_method>},
    {"device_limit", "", kOptional, &lenient_opt_int_into<P, &P::device_limit>},
    {"speed_limit", "", kOptional, &lenient_opt_int_into<P, &P::speed_limit>},
    {"capacity_limit", "", kOptional, &lenient_opt_int_into<P, &P::capacity_limit>},
    {"created_at", "", kOptional, &lenient_int_into<P, &P::created_at>},
    {"updated_at", "", kOptional, &lenient_int_into<P, &P::updated_at>},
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

Json plan_to_json(const Plan& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["group_id"] = p.group_id;
  j["transfer_enable"] = p.transfer_enable;
  j["name"] = p.name;
  j["show"] = p.show;
  j["sort"] = optional_value(p.sort);
  j["renew"] = p.renew;
  j["content"] = optional_value(p.content);
  j["month_price"] = optional_value(p.month_price);
  j["quarter_price"] = optional_value(p.quarter_price);
  j["half_year_price"] = optional_value(p.half_year_price);
  j["year_price"] = optional_value(p.year_price);
  j["two_year_price"] = optional_value(p.two_year_price);
  j["three_year_price"] = optional_value(p.three_year_price);
  j["onetime_price"] = optional_value(p.onetime_price);
  j["reset_price"] = optional_value(p.reset_price);
  j["reset_traffic_method"] = optional_value(p.reset_traffic_method);
  j["device_limit"] = optional_value(p.device_limit);
  j["speed_limit"] = optional_value(p.speed_limit);
  j["capacity_limit"] = optional_value(p.capacity_limit);
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
  return j;
}

void serialize_plan(const Plan& plan, std::string& out) {
  out += dump(plan_to_json(plan));
}

std::string serialize_plan_list(const std::vector<Plan>& plans) {
  Json list = Json::array();
  for (const auto& plan : plans) list.push_back(plan_to_json(plan));
  return dump(list);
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
