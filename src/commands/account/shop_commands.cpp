/*
 * Answers the account and shop commands by calling the panel's HTTP API and shaping its answers
 * into JSON replies. List and record reads go through the process-wide cache. The order detail and
 * the commands that act on the panel go straight to it: open_call supplies the client and
 * credentials, and auth::handle_token_expiry sees the outcome of the request before the command
 * returns. A new invite code or an accepted gift card then drops the cached record it outdates.
 * Checkout, gift card and coupon answers are read by functions that take only a response, apart
 * from the sending.
 */
#include "commands/account/shop_commands.h"

#include <array>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "auth/cached_read.h"
#include "auth/panel_context.h"
#include "px/api/cache.h"
#include "px/api/v2board/invite_data.h"
#include "px/api/v2board/notice.h"
#include "px/api/v2board/order.h"
#include "px/api/v2board/payment_method.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/traffic_log.h"
#include "px/utils/lenient.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "state/app_data.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kShopCommandsLog = "pexora_lib::commands::auth::user_data";

using px::api::CacheKey;
using px::api::OrderedJson;
using px::api::PanelResponse;

template <typename T>
app::Json records_json(const T& records) {
  return auth::cached_records_json(records);
}

// The cached read of the process-wide cache, fetching through the program's
// panel session.
template <typename T>
std::expected<app::Json, px::AppError> cached_read(
    const CacheKey& key, std::expected<T, px::AppError> (*fetcher)(px::api::PanelSession&),
    std::string_view fresh_line, std::string_view stale_line) {
  // Captures the function pointer by value and asks for the panel session only when run, so the
  // closure holds no reference to this call's frame.
  px::api::CacheFetch<T> fetch = [fetcher] { return fetcher(auth::app_panel_session()); };
  return auth::cached_read<T>(px::api::ApiCache::instance(), key, std::move(fetch), fresh_line,
                              stale_line);
}

// Credentials and call context of a shop command; the error is the reply.
std::expected<px::api::PanelCall, px::AppError> open_call() {
  // Credentials come first, so a user who is not logged in is refused before a client is made.
  auto credentials = state::load_credentials();
  if (!credentials) {
    return std::unexpected(px::AppError::e3003(std::string(px::api::kNotLoggedIn)));
  }
  auto client = auth::panel_api_context(px::api::panel_timeouts().request);
  if (!client) return std::unexpected(std::move(client.error()));
  return px::api::PanelCall{std::move(*client), std::move(credentials->auth_data)};
}

// The text comes from the answer's own envelope, with the caller's fallback for a body that
// carries none.
px::AppError refusal(const PanelResponse& response, std::string_view fallback) {
  return px::api::panel_refusal(px::api::envelope_message_or(response.body, fallback));
}

// Only the key's presence is tested: a success with {"data": null} passes, so the value's type is
// left for the caller to check.
bool has_data(const PanelResponse& response) {
  return px::api::is_success_status(response.status) && response.body.is_object() &&
         response.body.contains("data");
}

// A JSON integer that fits a signed 64-bit integer. The reader keeps one
// above INT64_MAX as unsigned, which is_number_integer() also admits.
std::optional<std::int64_t> strict_int(const OrderedJson& value) {
  // Must come before the signed test, which would accept unsigned values too. 9223372036854775807
  // passes and 9223372036854775808 gives none; -1 takes the signed branch, while 1.0 and the text
  // "1" give none.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// An absent number becomes an explicit null, so the reply keeps its key.
app::Json optional_json(const std::optional<std::int64_t>& v) {
  return v ? app::Json(*v) : app::Json(nullptr);
}

// The periods save_order accepts, compared exactly. Keep the size equal to the number of entries:
// a spare element would be an empty view and would let an empty period through.
constexpr std::array<std::string_view, 7> kPeriods = {
    "month_price",    "quarter_price",    "half_year_price", "year_price",
    "two_year_price", "three_year_price", "onetime_price"};

}  // namespace

std::expected<app::Json, px::AppError> get_invite_info() {
  return cached_read<px::api::InviteData>(CacheKey::invite_info(), px::api::fetch_invite_data,
                                          "[InviteInfo] Using fresh cached data",
                                          "[InviteInfo] Cache stale, background refresh");
}

std::expected<app::Json, px::AppError> get_traffic_log() {
  return cached_read<std::vector<px::api::TrafficLog>>(
      CacheKey::traffic_log(), px::api::fetch_traffic_log, "[TrafficLog] Using fresh cached data",
      "[TrafficLog] Cache stale, background refresh");
}

std::expected<app::Json, px::AppError> get_payment_methods() {
  return cached_read<std::vector<px::api::PaymentMethod>>(
      CacheKey::payment_methods(), px::api::fetch_payment_methods,
      "[PaymentMethods] Using fresh cached data",
      "[PaymentMethods] Cache stale, background refresh");
}

std::expected<app::Json, px::AppError> fetch_orders() {
  return cached_read<std::vector<px::api::OrderDetail>>(CacheKey::orders(),
                                                        px::api::fetch_order_list, {}, {});
}

std::expected<app::Json, px::AppError> fetch_plans() {
  return cached_read<std::vector<px::api::Plan>>(CacheKey::plans(), px::api::fetch_plan_list, {},
                                                 {});
}

std::expected<void, px::AppError> invalidate_cache(std::string key) {
  // Handled before the table because it clears the whole cache and stands for no single key.
  if (key == "all") {
    px::api::cache_clear();
    return {};
  }
  // Built once, on the first call that gets here. A cache key that should be droppable by name
  // needs a row here, and the array's size must grow with it.
  static const std::array<std::pair<std::string_view, CacheKey>, 7> keys = {{
      {"plans", CacheKey::plans()},
      {"payment_methods", CacheKey::payment_methods()},
      {"notices", CacheKey::notices()},
      {"traffic_log", CacheKey::traffic_log()},
      {"user_info", CacheKey::user_info()},
      {"invite_info", CacheKey::invite_info()},
      {"orders", CacheKey::orders()},
  }};
  for (const auto& [text, cache_key] : keys) {
    if (key == text) {
      px::api::cache_invalidate(cache_key);
      return {};
    }
  }
  return std::unexpected(px::AppError::e3003("未知缓存键: " + key));
}

std::expected<app::Json, px::AppError> get_notices() {
  using Notices = std::vector<px::api::Notice>;
  // Any value cache_get returns is the answer; otherwise this call itself waits for the fetch and
  // stores the result. Unlike the reads through cached_read, no log lines are passed.
  if (auto cached = px::api::cache_get<Notices>(CacheKey::notices())) return records_json(*cached);
  auto fetched = px::api::cache_fetch_and_store<Notices>(
      CacheKey::notices(), [] { return px::api::fetch_notices(auth::app_panel_session()); });
  if (!fetched) return std::unexpected(std::move(fetched).error());
  return records_json(*fetched);
}

std::expected<void, px::AppError> generate_invite_code() {
  auto call = open_call();
  if (!call) return std::unexpected(std::move(call.error()));
  auto response = px::api::api_get(call->client, call->auth_data, "/user/invite/save");
  // A default-constructed expected<void> is a success, so only the two failure cases assign it.
  std::expected<void, px::AppError> result;
  if (!response) {
    result = std::unexpected(std::move(response.error()));
  } else if (!px::api::is_success_status(response->status)) {
    result = std::unexpected(refusal(*response, "生成邀请码失败"));
  }
  if (auto handled = auth::handle_token_expiry(std::move(result)); !handled) return handled;
  // Reached only after success, so a failed attempt keeps the cached invite record, and the next
  // get_invite_info does not show the list without the new code.
  px::api::cache_invalidate(CacheKey::invite_info());
  return {};
}

// Percent-encodes every byte outside the URL standard's unreserved set, working on bytes and not
// characters: "a b" becomes "a%20b", and the two UTF-8 bytes C3 A9 become "%C3%A9".
std::string escape_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more shifts to an index of 8 to 15 and not to a negative
  // one.
  for (unsigned char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: '/' is 0x2F, so 2 and then 15 pick "2F".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::expected<app::Json, px::AppError> save_order(std::int32_t plan_id, std::string period,
                                                  std::optional<std::string> coupon_code) {
  // Checked before open_call, so an unknown period is refused without loading credentials or
  // sending anything.
  bool known = false;
  for (std::string_view p : kPeriods) known = known || p == period;
  if (!known) return std::unexpected(px::AppError::e3003("无效的付款周期: " + period));
  auto call = open_call();
  if (!call) return std::unexpected(std::move(call.error()));
  nlohmann::json body = nlohmann::json::object();
  // Without a coupon the key is left out altogether, not sent as null.
  if (coupon_code) body["coupon_code"] = std::move(*coupon_code);
  body["period"] = std::move(period);
  body["plan_id"] = plan_id;
  auto response = px::api::api_post_json(call->client, call->auth_data, "/user/order/save", body);
  // Default-constructed it holds an empty string as a success, so each branch below has to assign
  // it.
  std::expected<std::string, px::AppError> trade_no;
  if (!response) {
    trade_no = std::unexpected(std::move(response.error()));
  } else if (has_data(*response) && response->body["data"].is_string()) {
    trade_no = response->body["data"].get<std::string>();
  } else {
    // Also taken by a success status whose data is missing or not a string: without a trade number
    // there is no order to report.
    trade_no = std::unexpected(refusal(*response, "创建订单失败"));
  }
  auto handled = auth::handle_token_expiry(std::move(trade_no));
  if (!handled) return std::unexpected(std::move(handled.error()));
  return app::Json(std::move(*handled));
}

std::expected<app::Json, px::AppError> get_order_detail(std::string trade_no) {
  auto call = open_call();
  if (!call) return std::unexpected(std::move(call.error()));
  // Escaped so that the number stays one parameter: "A&b=1" is sent as "A%26b%3D1" and cannot add
  // a second one.
  const std::string path = "/user/order/detail?trade_no=" + escape_query_value(trade_no);
  auto response = px::api::api_get(call->client, call->auth_data, path);
  std::expected<px::api::OrderDetail, px::AppError> order;
  if (!response) {
    order = std::unexpected(std::move(response.error()));
  } else if (has_data(*response)) {
    auto read = px::api::read_order_detail(response->body["data"]);
    if (read) {
      order = std::move(*read);
    } else {
      // An order that arrived but cannot be read gets E5001 with the reader's text, which sets it
      // apart from a refusal by the panel.
      order = std::unexpected(px::AppError::e5001("获取订单详情失败: " + read.error()));
    }
  } else {
    order = std::unexpected(refusal(*response, "获取订单详情失败"));
  }
  auto handled = auth::handle_token_expiry(std::move(order));
  if (!handled) return std::unexpected(std::move(handled.error()));
  // The serializer yields text; parsing it makes the reply an object and not one long JSON string.
  return app::Json::parse(px::api::serialize_order_detail(*handled));
}

// Chooses the reply from type and data together. String data with type 1, or with no type, is a
// redirect; string data with type 0 is a qrcode; type -1 with data true gives two nulls; type 1
// with data true, or type 0 without string data, is a refusal. The order of the tests matters,
// since string data with type -1 is already a redirect before the -1 test is reached.
std::expected<app::Json, px::AppError> read_checkout_answer(const PanelResponse& response) {
  PX_INFO(kShopCommandsLog, "[Checkout] Response: {}", response.body.dump());
  if (!px::api::is_success_status(response.status)) {
    return std::unexpected(refusal(response, "结算失败"));
  }
  std::optional<std::int64_t> type;
  std::optional<std::string> data;
  if (response.body.is_object()) {
    // Read before data, because the redirect test below needs it; find makes the order of the keys
    // in the body irrelevant.
    if (auto it = response.body.find("type"); it != response.body.end()) type = strict_int(*it);
    if (auto it = response.body.find("data"); it != response.body.end()) {
      PX_INFO(kShopCommandsLog, "[Checkout] data field: {}", it->dump());
      if (it->is_string()) data = it->get<std::string>();
      // An empty optional differs from 0, so a missing or non-integer type counts as a redirect
      // here.
      if (data && type != std::int64_t{0}) {
        PX_INFO(kShopCommandsLog, "[Checkout] Got direct URL: {}", *data);
        app::Json reply = app::Json::object();
        reply["payment_type"] = "redirect";
        reply["data"] = *data;
        return reply;
      }
    }
  }
  PX_INFO(kShopCommandsLog, "[Checkout] Top level: type={}, data={}",
          type ? fmt::format("Some({})", *type) : std::string("None"),
          data ? "Some(" + px::debug_quoted(*data) + ")" : std::string("None"));
  app::Json reply = app::Json::object();
  // Only reached with data that is absent or not a string. The keys are still written, as nulls,
  // so the reply has the same shape as the others.
  if (type == std::int64_t{-1}) {
    reply["payment_type"] = nullptr;
    reply["data"] = nullptr;
    return reply;
  }
  if (type == std::int64_t{0} && data) {
    reply["payment_type"] = "qrcode";
    reply["data"] = *data;
    return reply;
  }
  return std::unexpected(refusal(response, "结算失败"));
}

std::expected<app::Json, px::AppError> checkout_order(std::string trade_no, std::int32_t method) {
  auto call = open_call();
  if (!call) return std::unexpected(std::move(call.error()));
  nlohmann::json body = nlohmann::json::object();
  body["method"] = method;
  body["trade_no"] = std::move(trade_no);
  auto response =
      px::api::api_post_json(call->client, call->auth_data, "/user/order/checkout", body);
  std::expected<app::Json, px::AppError> result =
      response ? read_checkout_answer(*response)
               : std::expected<app::Json, px::AppError>(std::unexpected(response.error()));
  // Covers a failed request as well as a refusal found while reading the answer.
  return auth::handle_token_expiry(std::move(result));
}

std::expected<void, px::AppError> cancel_order(std::string trade_no) {
  auto call = open_call();
  if (!call) return std::unexpected(std::move(call.error()));
  nlohmann::json body = nlohmann::json::object();
  body["trade_no"] = std::move(trade_no);
  auto response = px::api::api_post_json(call->client, call->auth_data, "/user/order/cancel", body);
  std::expected<void, px::AppError> result;
  // The status alone decides; a success body is not looked at.
  if (!response) {
    result = std::unexpected(std::move(response.error()));
  } else if (!px::api::is_success_status(response->status)) {
    result = std::unexpected(refusal(*response, "取消订单失败"));
  }
  return auth::handle_token_expiry(std::move(result));
}

namespace {

// What a gift card or coupon answer says, in one form for both. When accepted is false only error
// is set; when it is true error is empty, and the other fields hold whatever the answer gave.
struct AcceptedCode {
  bool accepted = false;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> value;
  // Only the coupon reply passes this on.
  std::optional<std::string> name;
  std::optional<std::string> error;
};

AcceptedCode read_code_answer(const PanelResponse& response, std::string_view fallback) {
  AcceptedCode out;
  if (!has_data(response)) {
    out.error = px::api::envelope_message_or(response.body, fallback);
    return out;
  }
  out.accepted = true;
  // The body is const here, where operator[] on a missing key is undefined behaviour; the has_data
  // test above is what makes this access valid.
  const OrderedJson& data = response.body["data"];
  // Data that is no object still counts as accepted: {"data": true} leaves type, value and name
  // empty.
  if (data.is_object()) {
    if (auto it = data.find("type"); it != data.end()) out.type = strict_int(*it);
    // Read leniently, unlike type, which strict_int drops when it is the text "1".
    if (auto it = data.find("value"); it != data.end()) out.value = px::lenient_int_from_value(*it);
    if (auto it = data.find("name"); it != data.end() && it->is_string()) {
      out.name = it->get<std::string>();
    }
  }
  return out;
}

app::Json optional_text(const std::optional<std::string>& v) {
  return v ? app::Json(*v) : app::Json(nullptr);
}

// A code check goes out as api_post_json does, except that a 5xx answer
// with the panel's reason is a refused code (the panel refuses an invalid
// coupon with 500 and its message), not a failed request.
std::expected<PanelResponse, px::AppError> post_code_check(const px::api::PanelCall& call,
                                                           std::string_view path,
                                                           const nlohmann::json& body) {
  // Calls api_request directly so that the status is still unmapped when the 5xx case is examined.
  auto response = px::api::api_request(
      call.client, px::api::HttpMethod::Post, path,
      px::api::build_api_headers(call.auth_data, px::api::kJsonContentType), body);
  if (!response) return response;
  // Both parts are needed: a 503 without a message falls through to map_status_error and fails as
  // a request. A 500 with a message is returned, has_data then rejects its status, and the message
  // ends up in the reply's error.
  const bool refused_with_reason = response->status >= 500 && response->status <= 599 &&
                                   px::api::envelope_message(response->body).has_value();
  if (refused_with_reason) {
    PX_INFO(kShopCommandsLog, "[API] Code refused ({}): {}", response->status,
            *px::api::envelope_message(response->body));
    return response;
  }
  if (auto error = px::api::map_status_error(response->status, response->body)) {
    return std::unexpected(std::move(*error));
  }
  return response;
}

}  // namespace

// Every key is written whether or not the card was accepted, with null for what is absent, so the
// front end can read them without testing for presence.
app::Json read_gift_card_answer(const PanelResponse& response) {
  AcceptedCode code = read_code_answer(response, "兑换失败");
  app::Json reply = app::Json::object();
  reply["success"] = code.accepted;
  reply["type"] = optional_json(code.type);
  reply["value"] = optional_json(code.value);
  reply["error"] = optional_text(code.error);
  return reply;
}

// Differs from the gift card reply in its "valid" flag, its name and its fallback text.
app::Json read_coupon_answer(const PanelResponse& response) {
  AcceptedCode code = read_code_answer(response, "优惠券无效");
  app::Json reply = app::Json::object();
  reply["valid"] = code.accepted;
  reply["name"] = optional_text(code.name);
  reply["type"] = optional_json(code.type);
  reply["value"] = optional_json(code.value);
  reply["error"] = optional_text(code.error);
  return reply;
}

std::expected<app::Json, px::AppError> redeem_gift_card(std::string code) {
  auto call = open_call();
  if (!call) return std::unexpected(std::move(call.error()));
  nlohmann::json body = nlohmann::json::object();
  body["giftcard"] = std::move(code);
  auto response = auth::handle_token_expiry(post_code_check(*call, "/user/redeemgiftcard", body));
  // Only a failed request ends here; a refused card is a successful command whose reply has
  // success false.
  if (!response) return std::unexpected(std::move(response.error()));
  app::Json reply = read_gift_card_answer(*response);
  // An accepted card outdates the cached user record, so the next read must fetch it again; a
  // refused one leaves the cache alone.
  if (reply["success"].get<bool>()) px::api::cache_invalidate(CacheKey::user_info());
  return reply;
}

std::expected<app::Json, px::AppError> check_coupon(std::int32_t plan_id, std::string code) {
  auto call = open_call();
  if (!call) return std::unexpected(std::move(call.error()));
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::move(code);
  body["plan_id"] = plan_id;
  auto response = auth::handle_token_expiry(post_code_check(*call, "/user/coupon/check", body));
  if (!response) return std::unexpected(std::move(response.error()));
  // A refused coupon is returned as a value too, with valid false and the reason in error.
  return read_coupon_answer(*response);
}

}  // namespace pexora::commands
