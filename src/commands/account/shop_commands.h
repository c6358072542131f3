// The account and shop pages: cached reads with background refresh, cache
// control, notices, invite codes, orders and payment, gift cards, coupons.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"
#include "px/api/transport.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

std::expected<app::Json, std::string> get_invite_info();
std::expected<app::Json, std::string> get_traffic_log();
std::expected<app::Json, std::string> get_payment_methods();
std::expected<app::Json, std::string> fetch_orders();
std::expected<app::Json, std::string> fetch_plans();
std::expected<void, px::AppError> invalidate_cache(std::string key);

std::expected<app::Json, std::string> get_notices();
std::expected<void, std::string> generate_invite_code();

std::expected<app::Json, std::string> save_order(std::int32_t plan_id, std::string period,
                                                 std::optional<std::string> coupon_code);
std::expected<app::Json, std::string> get_order_detail(std::string trade_no);
std::expected<app::Json, std::string> checkout_order(std::string trade_no, std::int32_t method);
std::expected<void, std::string> cancel_order(std::string trade_no);

std::expected<app::Json, std::string> redeem_gift_card(std::string code);
std::expected<app::Json, std::string> check_coupon(std::int32_t plan_id, std::string code);

// Percent-encoding of a query value: all but ASCII letters, digits and
// "-._~" as %XX.
std::string escape_query_value(std::string_view value);

// The answer readers, apart from the request, for tests.
std::expected<app::Json, px::AppError> read_checkout_answer(const px::api::PanelResponse& response);
app::Json read_gift_card_answer(const px::api::PanelResponse& response);
app::Json read_coupon_answer(const px::api::PanelResponse& response);

}  // namespace pexora::commands
