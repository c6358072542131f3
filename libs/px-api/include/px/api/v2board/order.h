// The panel's order record and the order-list fetch (GET /user/order/fetch).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/api/cache.h"
#include "px/api/transport.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/record_reader.h"
#include "px/api/v2board/session.h"

namespace px::api {

struct OrderDetail {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> invite_user_id;
  std::optional<std::int64_t> user_id;
  std::int64_t plan_id = 0;
  std::optional<std::int64_t> coupon_id;
  std::optional<std::int64_t> payment_id;
  std::int64_t type = 0;
  std::string period;
  std::string trade_no;
  std::optional<std::string> callback_no;
  std::int64_t total_amount = 0;
  std::optional<std::int64_t> handling_amount;
  std::optional<std::int64_t> discount_amount;
  std::optional<std::int64_t> surplus_amount;
  std::optional<std::int64_t> refund_amount;
  std::optional<std::int64_t> balance_amount;
  std::optional<std::vector<std::int64_t>> surplus_order_ids;
  std::int64_t status = 0;  // 0 pending, 1 paid, 2 cancelled, 3 completed, 4 redeemed
  std::int64_t commission_status = 0;
  std::int64_t commission_balance = 0;
  std::optional<std::int64_t> actual_commission_balance;
  std::optional<std::int64_t> paid_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<Plan> plan;
  std::optional<std::int64_t> try_out_plan_id;

  bool operator==(const OrderDetail&) const = default;
};

std::expected<OrderDetail, std::string> read_order_detail(const records::Json& value);
std::expected<std::vector<OrderDetail>, std::string> read_order_list(std::string_view json_text);
std::string serialize_order_detail(const OrderDetail& order);
std::string serialize_order_list(const std::vector<OrderDetail>& orders);

inline constexpr std::string_view kOrderListFailed = "获取订单列表失败";

std::expected<std::vector<OrderDetail>, px::AppError> request_order_list(
    const ApiClient& client, std::string_view authorization);
std::expected<std::vector<OrderDetail>, px::AppError> fetch_order_list(PanelSession& session);

template <>
struct CacheCodec<std::vector<OrderDetail>> {
  static std::expected<std::string, std::string> write(const std::vector<OrderDetail>& orders) {
    return serialize_order_list(orders);
  }
  static std::expected<std::vector<OrderDetail>, std::string> read(std::string_view text) {
    return read_order_list(text);
  }
};

}  // namespace px::api
