#include "px/api/v2board/payment_method.h"

#include <array>

#include "list_fetch.h"

namespace px::api {
namespace {

using namespace records;
using M = PaymentMethod;

constexpr std::array<FieldSpec<M>, 8> kMethodFields{{
    {"id", "", kRequired, &lenient_int_into<M, &M::id>},
    {"name", "", kRequired, &strict_text_into<M, &M::name>},
    {"payment", "", kRequired, &strict_text_into<M, &M::payment>},
    {"icon", "", kOptional, &optional_text_into<M, &M::icon>},
    {"handling_fee_percent", "", kOptional, &lenient_opt_float_into<M, &M::handling_fee_percent>},
    {"handling_fee_fixed", "", kOptional, &lenient_opt_int_into<M, &M::handling_fee_fixed>},
    {"sort", "", kOptional, &lenient_opt_int_into<M, &M::sort>},
    {"enable", "", kOptional, &lenient_flag_into<M, &M::enable>},
}};

Json method_to_json(const M& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["payment"] = m.payment;
  j["icon"] = optional_value(m.icon);
  j["handling_fee_percent"] = optional_value(m.handling_fee_percent);
  j["handling_fee_fixed"] = optional_value(m.handling_fee_fixed);
  j["sort"] = optional_value(m.sort);
  j["enable"] = m.enable;
  return j;
}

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
  Json list = Json::array();
  for (const auto& m : methods) list.push_back(method_to_json(m));
  return dump(list);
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
