#include "px/api/v2board/order.h"

#include <array>

#include "list_fetch.h"

namespace px::api {
namespace {

using namespace records;
using O = OrderDetail;

// null is no plan.
std::expected<std::optional<Plan>, std::string> optional_plan(const Json& v) {
  if (v.is_null()) return std::optional<Plan>();
  auto plan = read_plan(v);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<Plan>(std::move(*plan));
}

Json plan_json(const O& o) {
  return o.plan ? plan_to_json(*o.plan) : Json(nullptr);
}

constexpr std::array<FieldSpec<O>, 26> kOrderFields{{
    {"id", "", kOptional, member_rule<&O::id, &lenient_opt_int>},
    {"invite_user_id", "", kOptional, member_rule<&O::invite_user_id, &lenient_opt_int>},
    {"user_id", "", kOptional, member_rule<&O::user_id, &lenient_opt_int>},
    {"plan_id", "", kRequired, member_rule<&O::plan_id, &lenient_int>},
    {"coupon_id", "", kOptional, member_rule<&O::coupon_id, &lenient_opt_int>},
    {"payment_id", "", kOptional, member_rule<&O::payment_id, &lenient_opt_int>},
    {"type", "", kRequired, member_rule<&O::type, &lenient_int>},
    {"period", "", kRequired, member_rule<&O::period, &strict_text>},
    {"trade_no", "", kRequired, member_rule<&O::trade_no, &strict_text>},
    {"callback_no", "", kOptional, member_rule<&O::callback_no, &optional_text>},
    {"total_amount", "", kRequired, member_rule<&O::total_amount, &lenient_int>},
    {"handling_amount", "", kOptional, member_rule<&O::handling_amount, &lenient_opt_int>},
    {"discount_amount", "", kOptional, member_rule<&O::discount_amount, &lenient_opt_int>},
    {"surplus_amount", "", kOptional, member_rule<&O::surplus_amount, &lenient_opt_int>},
    {"refund_amount", "", kOptional, member_rule<&O::refund_amount, &lenient_opt_int>},
    {"balance_amount", "", kOptional, member_rule<&O::balance_amount, &lenient_opt_int>},
    {"surplus_order_ids", "", kOptional, member_rule<&O::surplus_order_ids, &int_list>},
    {"status", "", kOptional, member_rule<&O::status, &lenient_int>},
    {"commission_status", "", kOptional, member_rule<&O::commission_status, &lenient_int>},
    {"commission_balance", "", kOptional, member_rule<&O::commission_balance, &lenient_int>},
    {"actual_commission_balance", "", kOptional,
     member_rule<&O::actual_commission_balance, &lenient_opt_int>},
    {"paid_at", "", kOptional, member_rule<&O::paid_at, &lenient_opt_int>},
    {"created_at", "", kOptional, member_rule<&O::created_at, &lenient_int>},
    {"updated_at", "", kOptional, member_rule<&O::updated_at, &lenient_int>},
    {"plan", "", kOptional, {&read_member<&O::plan, &optional_plan>, &plan_json}},
    {"try_out_plan_id", "", kOptional, member_rule<&O::try_out_plan_id, &lenient_opt_int>},
}};

}  // namespace

std::expected<OrderDetail, std::string> read_order_detail(const Json& value) {
  return read_record<O>(value, "OrderDetail", kOrderFields);
}

std::expected<std::vector<OrderDetail>, std::string> read_order_list(std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_list<OrderDetail>(*value, [](const Json& v) { return read_order_detail(v); });
}

std::string serialize_order_detail(const OrderDetail& order) {
  return dump(write_record<O>(order, kOrderFields));
}

std::string serialize_order_list(const std::vector<OrderDetail>& orders) {
  return dump(write_list<O>(orders, kOrderFields));
}

std::expected<std::vector<OrderDetail>, px::AppError> request_order_list(
    const ApiClient& client, std::string_view authorization) {
  return detail::request_record_list<OrderDetail>(
      client, authorization, "/user/order/fetch", kOrderListFailed,
      [](const Json& v) { return read_order_detail(v); });
}

std::expected<std::vector<OrderDetail>, px::AppError> fetch_order_list(PanelSession& session) {
  return run_panel_fetch<std::vector<OrderDetail>>(
      session, [](const ApiClient& client, const std::string& auth) {
        return request_order_list(client, auth);
      });
}

}  // namespace px::api
