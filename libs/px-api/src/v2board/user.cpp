#include "px/api/v2board/user.h"

#include <array>

#include <fmt/format.h>

#include "px/utils/lenient.h"

namespace px::api {
namespace {

using namespace records;
using I = UserInfo;
using SP = SubscribePlan;
using U = User;

Status banned_into(const Json& v, I& r) {
  auto flag = int_or_bool(v);
  if (!flag) return std::unexpected(std::move(flag.error()));
  r.banned = *flag;
  return {};
}

constexpr std::array<FieldSpec<I>, 13> kUserInfoFields{{
    {"email", "", kRequired, &strict_text_into<I, &I::email>},
    {"transfer_enable", "", kRequired, &strict_i64_into<I, &I::transfer_enable>},
    {"upload_traffic", "u", kOptional, &strict_i64_into<I, &I::upload_traffic>},
    {"download_traffic", "d", kOptional, &strict_i64_into<I, &I::download_traffic>},
    {"expired_at", "", kOptional, &strict_opt_i64_into<I, &I::expired_at>},
    {"plan_id", "", kOptional, &strict_opt_i64_into<I, &I::plan_id>},
    {"balance", "", kOptional, &strict_opt_i64_into<I, &I::balance>},
    {"commission_balance", "", kOptional, &strict_opt_i64_into<I, &I::commission_balance>},
    {"uuid", "", kOptional, &strict_text_into<I, &I::uuid>},
    {"banned", "", kOptional, &banned_into},
    {"token", "", kOptional, &optional_text_into<I, &I::token>},
    {"subscribe_url", "", kOptional, &optional_text_into<I, &I::subscribe_url>},
    {"reset_day", "", kOptional, &strict_opt_i64_into<I, &I::reset_day>},
}};

constexpr std::array<FieldSpec<SP>, 14> kSubscribePlanFields{{
    {"id", "", kRequired, &strict_i32_into<SP, &SP::id>},
    {"name", "", kRequired, &strict_text_into<SP, &SP::name>},
    {"transfer_enable", "", kRequired, &strict_i64_into<SP, &SP::transfer_enable>},
    {"month_price", "", kOptional, &strict_opt_i64_into<SP, &SP::month_price>},
    {"quarter_price", "", kOptional, &strict_opt_i64_into<SP, &SP::quarter_price>},
    {"half_year_price", "", kOptional, &strict_opt_i64_into<SP, &SP::half_year_price>},
    {"year_price", "", kOptional, &strict_opt_i64_into<SP, &SP::year_price>},
    {"two_year_price", "", kOptional, &strict_opt_i64_into<SP, &SP::two_year_price>},
    {"three_year_price", "", kOptional, &strict_opt_i64_into<SP, &SP::three_year_price>},
    {"onetime_price", "", kOptional, &strict_opt_i64_into<SP, &SP::onetime_price>},
    {"reset_price", "", kOptional, &strict_opt_i64_into<SP, &SP::reset_price>},
    {"device_limit", "", kOptional, &strict_opt_i32_into<SP, &SP::device_limit>},
    {"speed_limit", "", kOptional, &strict_opt_i32_into<SP, &SP::speed_limit>},
    {"content", "", kOptional, &optional_text_into<SP, &SP::content>},
}};

// The cached form: lenient numbers, "email" required.
Status lenient_or_none_into_expired(const Json& v, U& u) {
  u.expired_at = lenient_opt_int(v);
  return {};
}

Status user_banned_into(const Json& v, U& u) {
  u.banned = lenient_flag(v);
  return {};
}

constexpr std::array<FieldSpec<U>, 14> kUserFields{{
    {"email", "", kRequired, &strict_text_into<U, &U::email>},
    {"transfer_enable", "", kOptional, &lenient_int_into<U, &U::transfer_enable>},
    {"upload_traffic", "u", kOptional, &lenient_int_into<U, &U::upload_traffic>},
    {"download_traffic", "d", kOptional, &lenient_int_into<U, &U::download_traffic>},
    {"expired_at", "", kOptional, &lenient_or_none_into_expired},
    {"plan_id", "", kOptional, &lenient_opt_int_into<U, &U::plan_id>},
    {"balance", "", kOptional, &lenient_opt_int_into<U, &U::balance>},
    {"commission_balance", "", kOptional, &lenient_opt_int_into<U, &U::commission_balance>},
    {"uuid", "", kOptional, &strict_text_into<U, &U::uuid>},
    {"banned", "", kOptional, &user_banned_into},
    {"subscribe_token", "", kOptional, &optional_text_into<U, &U::subscribe_token>},
    {"subscribe_url", "", kOptional, &optional_text_into<U, &U::subscribe_url>},
    {"reset_day", "", kOptional, &lenient_opt_int_into<U, &U::reset_day>},
    {"plan_name", "", kOptional, &optional_text_into<U, &U::plan_name>},
}};

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::int64_t lenient_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v == nullptr ? 0 : lenient_int(*v);
}

// Only a JSON integer in range; these two are not read leniently.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  auto n = strict_i64(*v);
  return n ? std::optional<std::int64_t>(*n) : std::nullopt;
}

}  // namespace

std::expected<UserInfo, std::string> read_user_info(const Json& value) {
  return read_record<I>(value, "UserInfo", kUserInfoFields);
}

std::expected<SubscribePlan, std::string> read_subscribe_plan(const Json& value) {
  return read_record<SP>(value, "SubscribePlan", kSubscribePlanFields);
}

User merge_user(const Json& s, const UserInfo& info) {
  User u;
  u.email = string_member(s, "email").value_or("");
  u.transfer_enable = lenient_member(s, "transfer_enable");
  u.upload_traffic = lenient_member(s, "u");
  u.download_traffic = lenient_member(s, "d");
  u.expired_at = integer_member(s, "expired_at");
  u.plan_id = info.plan_id;
  u.balance = info.balance;
  u.commission_balance = info.commission_balance;
  u.uuid = info.uuid;
  u.banned = info.banned;
  u.subscribe_token = string_member(s, "token");
  u.subscribe_url = string_member(s, "subscribe_url");
  u.reset_day = integer_member(s, "reset_day");
  if (const Json* plan = member(s, "plan")) {
    if (auto read = read_subscribe_plan(*plan)) u.plan_name = read->name;
  }
  return u;
}

std::string serialize_user(const User& u) {
  Json j = Json::object();
  j["email"] = u.email;
  j["transfer_enable"] = u.transfer_enable;
  j["upload_traffic"] = u.upload_traffic;
  j["download_traffic"] = u.download_traffic;
  j["expired_at"] = optional_value(u.expired_at);
  j["plan_id"] = optional_value(u.plan_id);
  j["balance"] = optional_value(u.balance);
  j["commission_balance"] = optional_value(u.commission_balance);
  j["uuid"] = u.uuid;
  j["banned"] = u.banned;
  j["subscribe_token"] = optional_value(u.subscribe_token);
  j["subscribe_url"] = optional_value(u.subscribe_url);
  j["reset_day"] = optional_value(u.reset_day);
  j["plan_name"] = optional_value(u.plan_name);
  return dump(j);
}

std::expected<User, std::string> read_user(std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(px::invalid_type(*value, "struct User"));
  return read_record<U>(*value, "User", kUserFields);
}

std::expected<UserInfo, px::AppError> fetch_user(const ApiClient& client,
                                                 std::string_view authorization) {
  auto response = api_get(client, authorization, "/user/info");
  if (!response) return std::unexpected(std::move(response.error()));
  const Json* data = envelope_data(*response);
  if (data == nullptr) {
    return std::unexpected(panel_refusal(envelope_message_or(response->body, kUserInfoFailed)));
  }
  auto info = read_user_info(*data);
  if (!info) {
    return std::unexpected(
        px::AppError::e5001(fmt::format("{}: {}", kUserInfoFailed, info.error())));
  }
  return std::move(*info);
}

std::expected<User, px::AppError> fetch_user_info(const ApiClient& client,
                                                  std::string_view authorization) {
  auto response = api_get(client, authorization, "/user/getSubscribe");
  if (!response) return std::unexpected(std::move(response.error()));
  const Json* data = envelope_data(*response);
  if (data == nullptr) {
    return std::unexpected(
        panel_refusal(envelope_message_or(response->body, kSubscribeInfoFailed)));
  }
  const Json subscription = *data;
  auto info = fetch_user(client, authorization);
  if (!info) return std::unexpected(std::move(info.error()));
  return merge_user(subscription, *info);
}

}  // namespace px::api
