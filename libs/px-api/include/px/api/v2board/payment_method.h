// The payment methods offered at checkout (GET /user/order/getPaymentMethod).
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

struct PaymentMethod {
  std::int64_t id = 0;  // the checkout's "method"
  std::string name;
  std::string payment;
  std::optional<std::string> icon;
  std::optional<double> handling_fee_percent;
  std::optional<std::int64_t> handling_fee_fixed;
  std::optional<std::int64_t> sort;
  bool enable = false;

  bool operator==(const PaymentMethod&) const = default;
};

std::expected<PaymentMethod, std::string> read_payment_method(const records::Json& value);
std::expected<std::vector<PaymentMethod>, std::string> read_payment_method_list(
    std::string_view json_text);
std::string serialize_payment_method(const std::vector<PaymentMethod>& methods);

inline constexpr std::string_view kPaymentMethodsFailed = "获取支付方式失败";

std::expected<std::vector<PaymentMethod>, px::AppError> request_payment_methods(
    const ApiClient& client, std::string_view authorization);
std::expected<std::vector<PaymentMethod>, px::AppError> fetch_payment_methods(
    PanelSession& session);

template <>
struct CacheCodec<std::vector<PaymentMethod>> {
  static std::expected<std::string, std::string> write(const std::vector<PaymentMethod>& methods) {
    return serialize_payment_method(methods);
  }
  static std::expected<std::vector<PaymentMethod>, std::string> read(std::string_view text) {
    return read_payment_method_list(text);
  }
};

}  // namespace px::api
