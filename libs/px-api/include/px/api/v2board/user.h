// The signed-in user: the account answer (/user/info, read strictly), the
// subscription answer (/user/getSubscribe, read member by member) and the
// merged record that replies, the cache and "user_info_updated" carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "px/api/cache.h"
#include "px/api/transport.h"
#include "px/api/v2board/record_reader.h"

namespace px::api {

struct UserInfo {
  std::string email;
  std::int64_t transfer_enable = 0;
  std::int64_t upload_traffic = 0;    // also "u"
  std::int64_t download_traffic = 0;  // also "d"
  std::optional<std::int64_t> expired_at;
  std::optional<std::int64_t> plan_id;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> commission_balance;
  std::string uuid;
  bool banned = false;
  std::optional<std::string> token;  // the subscription token
  std::optional<std::string> subscribe_url;
  std::optional<std::int64_t> reset_day;

  bool operator==(const UserInfo&) const = default;
};

// The plan inside the subscription answer; only its name is used, but a plan
// that breaks any rule is refused as a whole.
struct SubscribePlan {
  std::int32_t id = 0;
  std::string name;
  std::int64_t transfer_enable = 0;
  std::optional<std::int64_t> month_price;
  std::optional<std::int64_t> quarter_price;
  std::optional<std::int64_t> half_year_price;
  std::optional<std::int64_t> year_price;
  std::optional<std::int64_t> two_year_price;
  std::optional<std::int64_t> three_year_price;
  std::optional<std::int64_t> onetime_price;
  std::optional<std::int64_t> reset_price;
  std::optional<std::int32_t> device_limit;
  std::optional<std::int32_t> speed_limit;
  std::optional<std::string> content;

  bool operator==(const SubscribePlan&) const = default;
};

struct User {
  std::string email;
  std::int64_t transfer_enable = 0;
  std::int64_t upload_traffic = 0;
  std::int64_t download_traffic = 0;
  std::optional<std::int64_t> expired_at;
  std::optional<std::int64_t> plan_id;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> commission_balance;
  std::string uuid;
  bool banned = false;
  std::optional<std::string> subscribe_token;
  std::optional<std::string> subscribe_url;
  std::optional<std::int64_t> reset_day;
  std::optional<std::string> plan_name;

  bool operator==(const User&) const = default;
};

std::expected<UserInfo, std::string> read_user_info(const records::Json& value);
std::expected<SubscribePlan, std::string> read_subscribe_plan(const records::Json& value);
// The subscription answer's "data" (any value: a non-object gives the empty
// values) merged with the account record.
User merge_user(const records::Json& subscription_data, const UserInfo& info);

std::string serialize_user(const User& user);
std::expected<User, std::string> read_user(std::string_view json_text);

inline constexpr std::string_view kUserInfoFailed = "获取用户信息失败";
inline constexpr std::string_view kSubscribeInfoFailed = "获取订阅信息失败";

// GET /user/info. authorization is the stored auth_data, never the token.
std::expected<UserInfo, px::AppError> fetch_user(const ApiClient& client,
                                                 std::string_view authorization);
// GET /user/getSubscribe, then fetch_user; one after the other.
std::expected<User, px::AppError> fetch_user_info(const ApiClient& client,
                                                  std::string_view authorization);

template <>
struct CacheCodec<User> {
  static std::expected<std::string, std::string> write(const User& user) {
    return serialize_user(user);
  }
  static std::expected<User, std::string> read(std::string_view text) { return read_user(text); }
};

}  // namespace px::api
