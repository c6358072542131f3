/*
 * Fetches the account from two panel endpoints, joins both answers into one User, and turns that
 * User into JSON text and back. fetch_user_info asks for the subscription first, then calls
 * fetch_user for the account record, and merge_user combines them; if either request fails there
 * is no partial result. Panel records are read through strict tables, where a wrongly typed field
 * is an error, while the cached User has its own table with lenient numbers.
 */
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

constexpr std::array<FieldSpec<I>, 13> kUserInfoFields{{
    {"email", "", kRequired, member_rule<&I::email, &strict_text>},
    {"transfer_enable", "", kRequired, member_rule<&I::transfer_enable, &strict_i64>},
    {"upload_traffic", "u", kOptional, member_rule<&I::upload_traffic, &strict_i64>},
    {"download_traffic", "d", kOptional, member_rule<&I::download_traffic, &strict_i64>},
    {"expired_at", "", kOptional, member_rule<&I::expired_at, &strict_opt_i64>},
    {"plan_id", "", kOptional, member_rule<&I::plan_id, &strict_opt_i64>},
    {"balance", "", kOptional, member_rule<&I::balance, &strict_opt_i64>},
    {"commission_balance", "", kOptional, member_rule<&I::commission_balance, &strict_opt_i64>},
    {"uuid", "", kOptional, member_rule<&I::uuid, &strict_text>},
    {"banned", "", kOptional, member_rule<&I::banned, &int_or_bool>},
    {"token", "", kOptional, member_rule<&I::token, &optional_text>},
    {"subscribe_url", "", kOptional, member_rule<&I::subscribe_url, &optional_text>},
    {"reset_day", "", kOptional, member_rule<&I::reset_day, &strict_opt_i64>},
}};

constexpr std::array<FieldSpec<SP>, 14> kSubscribePlanFields{{
    {"id", "", kRequired, member_rule<&SP::id, &strict_i32>},
    {"name", "", kRequired, member_rule<&SP::name, &strict_text>},
    {"transfer_enable", "", kRequired, member_rule<&SP::transfer_enable, &strict_i64>},
    {"month_price", "", kOptional, member_rule<&SP::month_price, &strict_opt_i64>},
    {"quarter_price", "", kOptional, member_rule<&SP::quarter_price, &strict_opt_i64>},
    {"half_year_price", "", kOptional, member_rule<&SP::half_year_price, &strict_opt_i64>},
    {"year_price", "", kOptional, member_rule<&SP::year_price, &strict_opt_i64>},
    {"two_year_price", "", kOptional, member_rule<&SP::two_year_price, &strict_opt_i64>},
    {"three_year_price", "", kOptional, member_rule<&SP::three_year_price, &strict_opt_i64>},
    {"onetime_price", "", kOptional, member_rule<&SP::onetime_price, &strict_opt_i64>},
    {"reset_price", "", kOptional, member_rule<&SP::reset_price, &strict_opt_i64>},
    {"device_limit", "", kOptional, member_rule<&SP::device_limit, &strict_opt_i32>},
    {"speed_limit", "", kOptional, member_rule<&SP::speed_limit, &strict_opt_i32>},
    {"content", "", kOptional, member_rule<&SP::content, &optional_text>},
}};

// The cached form: lenient numbers, "email" required.
constexpr std::array<FieldSpec<U>, 14> kUserFields{{
    {"email", "", kRequired, member_rule<&U::email, &strict_text>},
    {"transfer_enable", "", kOptional, member_rule<&U::transfer_enable, &lenient_int>},
    {"upload_traffic", "u", kOptional, member_rule<&U::upload_traffic, &lenient_int>},
    {"download_traffic", "d", kOptional, member_rule<&U::download_traffic, &lenient_int>},
    {"expired_at", "", kOptional, member_rule<&U::expired_at, &lenient_opt_int>},
    {"plan_id", "", kOptional, member_rule<&U::plan_id, &lenient_opt_int>},
    {"balance", "", kOptional, member_rule<&U::balance, &lenient_opt_int>},
    {"commission_balance", "", kOptional, member_rule<&U::commission_balance, &lenient_opt_int>},
    {"uuid", "", kOptional, member_rule<&U::uuid, &strict_text>},
    {"banned", "", kOptional, member_rule<&U::banned, &lenient_flag>},
    {"subscribe_token", "", kOptional, member_rule<&U::subscribe_token, &optional_text>},
    {"subscribe_url", "", kOptional, member_rule<&U::subscribe_url, &optional_text>},
    {"reset_day", "", kOptional, member_rule<&U::reset_day, &lenient_opt_int>},
    {"plan_name", "", kOptional, member_rule<&U::plan_name, &optional_text>},
}};

// The pointer refers into object and is valid only as long as that lives unchanged. A missing key
// and a value that is no object both give nullptr, but a key holding null gives a pointer to that
// null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // A value of another type is treated like a missing key, so callers see no error.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::int64_t lenient_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // A missing key gives the same 0 as a value that lenient_int cannot convert.
  return v == nullptr ? 0 : lenient_int(*v);
}

// Only a JSON integer in range; these two are not read leniently.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  auto n = strict_i64(*v);
  // The error text of strict_i64 is dropped: null, a float or a quoted number gives nothing, just
  // like a missing key.
  return n ? std::optional<std::int64_t>(*n) : std::nullopt;
}

}  // namespace

std::expected<UserInfo, std::string> read_user_info(const Json& value) {
  return read_record<I>(value, "UserInfo", kUserInfoFields);
}

std::expected<SubscribePlan, std::string> read_subscribe_plan(const Json& value) {
  return read_record<SP>(value, "SubscribePlan", kSubscribePlanFields);
}

// Takes the email, traffic figures, expiry, reset day, token and URL from the subscription s, and
// the plan id, balances, uuid and banned state from info. It cannot report a failure: an unusable
// subscription member becomes an empty string, 0 or nothing. The overlapping fields of info, such
// as its email and traffic, are not consulted as a fallback.
User merge_user(const Json& s, const UserInfo& info) {
  User u;
  u.email = string_member(s, "email").value_or("");
  u.transfer_enable = lenient_member(s, "transfer_enable");
  // Only the short keys are looked up here; the long names upload_traffic and download_traffic
  // belong to the field tables.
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
    // The name is taken only when the whole plan passes the strict table. A plan with a name but
    // without transfer_enable leaves plan_name unset, and the error is dropped.
    if (auto read = read_subscribe_plan(*plan)) u.plan_name = read->name;
  }
  return u;
}

// Writes through the table that read_user reads with, so a renamed key also affects texts stored
// earlier.
std::string serialize_user(const User& u) {
  return dump(write_record<U>(u, kUserFields));
}

std::expected<User, std::string> read_user(std::string_view json_text) {
  auto value = parse_text(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  // Checked ahead of read_record so that an array or a plain value is refused with an error naming
  // "struct User". After that, a missing email still fails the read, while unreadable numbers fall
  // back to 0 or nothing.
  if (!value->is_object()) return std::unexpected(px::invalid_type(*value, "struct User"));
  return read_record<U>(*value, "User", kUserFields);
}

// Has three ways to fail: the error of api_get is passed on unchanged, an answer without data
// becomes a refusal, and data that does not fit the strict table becomes e5001 with the field
// error appended to the general message.
std::expected<UserInfo, px::AppError> fetch_user(const ApiClient& client,
                                                 std::string_view authorization) {
  auto response = api_get(client, authorization, "/user/info");
  if (!response) return std::unexpected(std::move(response.error()));
  const Json* data = envelope_data(*response);
  if (data == nullptr) {
    // The message found in the response body is preferred, with kUserInfoFailed as the fallback.
    return std::unexpected(panel_refusal(envelope_message_or(response->body, kUserInfoFailed)));
  }
  auto info = read_user_info(*data);
  if (!info) {
    return std::unexpected(
        px::AppError::e5001(fmt::format("{}: {}", kUserInfoFailed, info.error())));
  }
  return std::move(*info);
}

// Needs both requests to succeed, in sequence and with the same authorization. The subscription
// comes first, so when it is refused the second request is not sent.
std::expected<User, px::AppError> fetch_user_info(const ApiClient& client,
                                                  std::string_view authorization) {
  auto response = api_get(client, authorization, "/user/getSubscribe");
  if (!response) return std::unexpected(std::move(response.error()));
  const Json* data = envelope_data(*response);
  if (data == nullptr) {
    return std::unexpected(
        panel_refusal(envelope_message_or(response->body, kSubscribeInfoFailed)));
  }
  // A copy of its own, so the merge after the second request does not depend on the pointer from
  // envelope_data.
  const Json subscription = *data;
  auto info = fetch_user(client, authorization);
  // The error of fetch_user is passed on as it is, so the caller sees the message for user info
  // and not the one for the subscription.
  if (!info) return std::unexpected(std::move(info.error()));
  return merge_user(subscription, *info);
}

}  // namespace px::api
