// The request core of the panel client: every request to the panel's user API
// goes out here, through the platform gateway or directly, and comes back as
// the HTTP status with the body parsed as JSON. The thin forms api_get and
// api_post_json also turn the panel's error statuses into AppErrors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "px/api/gateway/client.h"
#include "px/api/oss.h"
#include "px/api/runtime.h"
#include "px/utils/app_error.h"
#include "px/utils/http.h"

namespace px::api {

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kLoginAcceptLanguage = "zh-CN,zh;q=0.9";
// The panel's refusal text when its answer carries no "message".
inline constexpr std::string_view kRequestFailed = "请求失败";
inline constexpr std::string_view kNotLoggedIn = "未登录";

// Requests leave through the gateway (an enciphered push) ...
struct GatewayTransport {
  gateway::GatewayClient client;
};
// ... or directly: base_url is the API base without trailing "/".
struct DirectTransport {
  std::string base_url;
  std::shared_ptr<const px::http::Client> client;
};
using ApiTransport = std::variant<GatewayTransport, DirectTransport>;

// Built per command call and owned by it.
struct ApiClient {
  ApiTransport transport;
  std::string api_base;  // as the active API gave it; only for log lines
  std::string api_path;  // joined in front of every panel path
  // The whole-request time-out. The direct route sets it on every request;
  // the gateway's HTTP client must have been built with it.
  std::chrono::milliseconds timeout{15'000};
};

// A direct client for the given API base (trailing "/" removed for the route).
ApiClient direct_api_client(std::string api_base, std::string api_path,
                            std::shared_ptr<const px::http::Client> http,
                            std::chrono::milliseconds timeout);
ApiClient gateway_api_client(std::string api_base, std::string api_path,
                             gateway::GatewayClient gateway, std::chrono::milliseconds timeout);

enum class HttpMethod : std::uint8_t { Get, Post };
std::string_view method_name(HttpMethod method) noexcept;

// What the panel answered: the status and the whole body as one JSON value.
struct PanelResponse {
  std::uint16_t status = 0;
  OrderedJson body;
};

// base without trailing "/", one "/", path without leading "/".
std::string join_api_url(std::string_view base, std::string_view path);
// The address a panel path has on the direct route (api_base, api_path and
// path joined), also for a gateway client: the sign-in log line names it.
std::string direct_request_url(const ApiClient& client, std::string_view path);

// At most Authorization (exactly as given, no scheme word), Content-Type and
// Accept-Language, in that order. A value with a control byte other than tab
// is left out.
px::http::Headers build_api_headers(std::optional<std::string_view> authorization,
                                    std::optional<std::string_view> content_type = std::nullopt,
                                    std::optional<std::string_view> accept_language = std::nullopt);

// One request by the client's route; the status is not judged here. Request
// bodies are generic values, so their keys go out in ascending order.
std::expected<PanelResponse, px::AppError> api_request(
    const ApiClient& client, HttpMethod method, std::string_view path,
    const px::http::Headers& headers, const std::optional<nlohmann::json>& body = std::nullopt);

// 401 → E4005, 403 → E4004 (message), 500-599 → E4003 "服务器错误: {message}";
// none for every other status.
std::optional<px::AppError> map_status_error(int status, const OrderedJson& body);
// Time-out → E4006; no connection → E4003 "无法连接到服务器"; otherwise E4003
// carrying the failure's own text.
px::AppError map_request_error(const px::http::Error& error);

std::expected<PanelResponse, px::AppError> api_get(const ApiClient& client,
                                                   std::optional<std::string_view> authorization,
                                                   std::string_view path);
std::expected<PanelResponse, px::AppError> api_post_json(
    const ApiClient& client, std::optional<std::string_view> authorization, std::string_view path,
    const nlohmann::json& body);

// ---- The envelope ----

bool is_success_status(int status) noexcept;
// The body's "message" when the body is an object and it is a string.
std::optional<std::string> envelope_message(const OrderedJson& body);
std::string envelope_message_or(const OrderedJson& body, std::string_view fallback);
// The "data" member of a 2xx answer whose body is an object; null otherwise.
const OrderedJson* envelope_data(const PanelResponse& response);
// E4003 carrying the text as the panel's reason for refusing (a failure
// without causes, shown in the error record's message).
px::AppError panel_refusal(std::string text);

// The panel's guest-configuration answer as discovery probes it: the text's
// "data" read as V2bConfig, or none for anything else. Never logs.
std::optional<V2bConfig> read_v2b_config_answer(std::string_view text);

}  // namespace px::api
