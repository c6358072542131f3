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

// The cached reads: a stale entry answers at once and is refreshed in the
// background; a miss fetches, and its failure is the panel client's.
std::expected<app::Json, px::AppError> get_invite_info();
std::expected<app::Json, px::AppError> get_traffic_log();
std::expected<app::Json, px::AppError> get_payment_methods();
std::expected<app::Json, px::AppError> fetch_orders();
std::expected<app::Json, px::AppError> fetch_plans();
std::expected<void, px::AppError> invalidate_cache(std::string key);

std::expected<app::Json, px::AppError> get_notices();
std::expected<void, px::AppError> generate_invite_code();

std::expected<app::Json, px::AppError> save_order(std::int32_t plan_id, std::string period,
                                                  std::optional<std::string> coupon_code);
std::expected<app::Json, px::AppError> get_order_detail(std::string trade_no);
std::expected<app::Json, px::AppError> checkout_order(std::string trade_no, std::int32_t method);
std::expected<void, px::AppError> cancel_order(std::string trade_no);

std::expected<app::Json, px::AppError> redeem_gift_card(std::string code);
std::expected<app::Json, px::AppError> check_coupon(std::int32_t plan_id, std::string code);

// Percent-encoding of a query value: all but ASCII letters, digits and
// "-._~" as %XX.
std::string escape_query_value(std::string_view value);

// The answer readers, apart from the request, for tests.
std::expected<app::Json, px::AppError> read_checkout_answer(const px::api::PanelResponse& response);
app::Json read_gift_card_answer(const px::api::PanelResponse& response);
app::Json read_coupon_answer(const px::api::PanelResponse& response);

}  // namespace pexora::commands
