#include "px/api/v2board/order.h"

#include <array>

#include "list_fetch.h"

namespace px::api {
namespace {

using namespace records;
using O = OrderDetail;

Status surplus_ids_into(const Json& v, O& o) {
  o.surplus_order_ids = int_list(v);
  return {};
}

Status plan_into(const Json& v, O& o) {
  if (v.is_null()) {
    o.plan.reset();
    return {};
  }
  auto plan = read_plan(v);
  if (!plan) return std::unexpected(std::move(plan.error()));
  o.plan = std::move(*plan);
  return {};
}

constexpr std::array<FieldSpec<O>, 26> kOrderFields{{
    {"id", "", kOptional, &lenient_opt_int_into<O, &O::id>},
    {"invite_user_id", "", kOptional, &lenient_opt_int_into<O, &O::invite_user_id>},
    {"user_id", "", kOptional, &lenient_opt_int_into<O, &O::user_id>},
    {"plan_id", "", kRequired, &lenient_int_into<O, &O::plan_id>},
    {"coupon_id", "", kOptional, &lenient_opt_int_into<O, &O::coupon_id>},
    {"payment_id", "", kOptional, &lenient_opt_int_into<O, &O::payment_id>},
    {"type", "", kRequired, &lenient_int_into<O, &O::type>},
    {"period", "", kRequired, &strict_text_into<O, &O::period>},
    {"trade_no", "", kRequired, &strict_text_into<O, &O::trade_no>},
    {"callback_no", "", kOptional, &optional_text_into<O, &O::callback_no>},
    {"total_amount", "", kRequired, &lenient_int_into<O, &O::total_amount>},
    {"handling_amount", "", kOptional, &lenient_opt_int_into<O, &O::handling_amount>},
    {"discount_amount", "", kOptional, &lenient_opt_int_into<O, &O::discount_amount>},
    {"surplus_amount", "", kOptional, &lenient_opt_int_into<O, &O::surplus_amount>},
    {"refund_amount", "", kOptional, &lenient_opt_int_into<O, &O::refund_amount>},
    {"balance_amount", "", kOptional, &lenient_opt_int_into<O, &O::balance_amount>},
    {"surplus_order_ids", "", kOptional, &surplus_ids_into},
    {"status", "", kOptional, &lenient_int_into<O, &O::status>},
    {"commission_status", "", kOptional, &lenient_int_into<O, &O::commission_status>},
    {"commission_balance", "", kOptional, &lenient_int_into<O, &O::commission_balance>},
    {"actual_commission_balance", "", kOptional,
     &lenient_opt_int_into<O, &O::actual_commission_balance>},
    {"paid_at", "", kOptional, &lenient_opt_int_into<O, &O::paid_at>},
    {"created_at", "", kOptional, &lenient_int_into<O, &O::created_at>},
    {"updated_at", "", kOptional, &lenient_int_into<O, &O::updated_at>},
    {"plan", "", kOptional, &plan_into},
    {"try_out_plan_id", "", kOptional, &lenient_opt_int_into<O, &O::try_out_plan_id>},
}};

Json order_to_json(const O& o) {
  Json j = Json::object();
  j["id"] = optional_value(o.id);
  j["invite_user_id"] = optional_value(o.invite_user_id);
  j["user_id"] = optional_value(o.user_id);
  j["plan_id"] = o.plan_id;
  j["coupon_id"] = optional_value(o.coupon_id);
  j["payment_id"] = optional_value(o.payment_id);
  j["type"] = o.type;
  j["period"] = o.period;
  j["trade_no"] = o.trade_no;
  j["callback_no"] = optional_value(o.callback_no);
  j["total_amount"] = o.total_amount;
  j["handling_amount"] = optional_value(o.handling_amount);
  j["discount_amount"] = optional_value(o.discount_amount);
  j["surplus_amount"] = optional_value(o.surplus_amount);
  j["refund_amount"] = optional_value(o.refund_amount);
  j["balance_amount"] = optional_value(o.balance_amount);
  j["surplus_order_ids"] = o.surplus_order_ids ? Json(*o.surplus_order_ids) : Json(nullptr);
  j["status"] = o.status;
  j["commission_status"] = o.commission_status;
  j["commission_balance"] = o.commission_balance;
  j["actual_commission_balance"] = optional_value(o.actual_commission_balance);
  j["paid_at"] = optional_value(o.paid_at);
  j["created_at"] = o.created_at;
  j["updated_at"] = o.updated_at;
  j["plan"] = o.plan ? plan_to_json(*o.plan) : Json(nullptr);
  j["try_out_plan_id"] = optional_value(o.try_out_plan_id);
  return j;
}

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
  return dump(order_to_json(order));
}

std::string serialize_order_list(const std::vector<OrderDetail>& orders) {
  Json list = Json::array();
  for (const auto& order : orders) list.push_back(order_to_json(order));
  return dump(list);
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
