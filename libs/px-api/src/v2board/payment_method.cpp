#include "px/api/v2board/payment_method.h"

#include <array>

#include "list_fetch.h"

namespace px::api {
namespace {

using namespace records;
using M = PaymentMethod;

constexpr std::array<FieldSpec<M>, 8> kMethodFields{{
    {"id", "", kRequired, member_rule<&M::id, &lenient_int>},
    {"name", "", kRequired, member_rule<&M::name, &strict_text>},
    {"payment", "", kRequired, member_rule<&M::payment, &strict_text>},
    {"icon", "", kOptional, member_rule<&M::icon, &optional_text>},
    {"handling_fee_percent", "", kOptional,
     member_rule<&M::handling_fee_percent, &lenient_opt_float>},
    {"handling_fee_fixed", "", kOptional, member_rule<&M::handling_fee_fixed, &lenient_opt_int>},
    {"sort", "", kOptional, member_rule<&M::sort, &lenient_opt_int>},
    {"enable", "", kOptional, member_rule<&M::enable, &lenient_flag>},
}};

}  // namespace

std::expected<PaymentMethod, std::string> read_payment_method(const Json& value) {
  return read_record<M>(value, "PaymentMethod", kMethodFields);
}

std::expected<std::vector<PaymentMethod>, std::string> read_payment_method_list(
    std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_list<PaymentMethod>(*value, [](const Json& v) { return read_payment_method(v); });
}

std::string serialize_payment_method(const std::vector<PaymentMethod>& methods) {
  return dump(write_list<M>(methods, kMethodFields));
}

std::expected<std::vector<PaymentMethod>, px::AppError> request_payment_methods(
    const ApiClient& client, std::string_view authorization) {
  return detail::request_record_list<PaymentMethod>(
      client, authorization, "/user/order/getPaymentMethod", kPaymentMethodsFailed,
      [](const Json& v) { return read_payment_method(v); });
}

std::expected<std::vector<PaymentMethod>, px::AppError> fetch_payment_methods(
    PanelSession& session) {
  return run_panel_fetch<std::vector<PaymentMethod>>(
      session, [](const ApiClient& client, const std::string& auth) {
        return request_payment_methods(client, auth);
      });
}

}  // namespace px::api
