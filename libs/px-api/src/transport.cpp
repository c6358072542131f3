#include "px/api/transport.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "px/utils/log.h"
#include "px/utils/text.h"

namespace px::api {
namespace {

constexpr std::string_view kTransportLog = "px_api::v2board";
// Failures to reach the panel at all carry the transport's own target.
constexpr std::string_view kTransportErrorLog = "px_api::transport";

// Deeper nesting than any panel record needs is refused before it can exhaust
// the stack of a later writer or reader.
constexpr int kMaxBodyDepth = 128;

std::string_view trim_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

bool usable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 0x08) || (b >= 0x0a && b <= 0x1f) || b == 0x7f;
  });
}

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nesting deeper than 128 levels") {}
};

std::expected<OrderedJson, std::string> parse_body(const std::string& text) {
  try {
    return OrderedJson::parse(text, [](int depth, OrderedJson::parse_event_t, OrderedJson&) {
      if (depth > kMaxBodyDepth) throw TooDeep();
      return true;
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, px::AppError> write_body(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const std::exception& e) {
    return std::unexpected(px::AppError::e5001(e.what()));
  }
}

struct RawAnswer {
  int status = 0;
  std::string body;
};

std::expected<RawAnswer, px::AppError> send_direct(const ApiClient& client,
                                                   const DirectTransport& direct, HttpMethod method,
                                                   std::string_view panel_path,
                                                   const px::http::Headers& headers,
                                                   const std::optional<std::string>& body) {
  if (!direct.client) return std::unexpected(px::AppError::e3003("HTTP client unavailable"));
  px::http::Request request;
  request.method = std::string(method_name(method));
  request.url = direct.base_url + "/" + std::string(trim_leading_slashes(panel_path));
  request.headers = headers;
  if (body) request.body = *body;
  // Zero would mean no limit at all to curl; the client's own limit stays then.
  if (client.timeout.count() > 0) request.timeout = client.timeout;
  auto response = direct.client->send(request);
  if (!response) return std::unexpected(map_request_error(response.error()));
  return RawAnswer{response->status, std::move(response->body)};
}

std::expected<RawAnswer, px::AppError> send_gateway(const GatewayTransport& route,
                                                    HttpMethod method, std::string_view panel_path,
                                                    const px::http::Headers& headers,
                                                    const std::optional<std::string>& body) {
  std::optional<std::string_view> payload;
  if (body) payload = *body;
  auto pushed =
      gateway::gateway_push(route.client, method_name(method), headers, panel_path, payload);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return RawAnswer{pushed->status, std::move(pushed->body)};
}

}  // namespace

ApiClient direct_api_client(std::string api_base, std::string api_path,
                            std::shared_ptr<const px::http::Client> http,
                            std::chrono::milliseconds timeout) {
  DirectTransport direct{trim_end_slashes(api_base), std::move(http)};
  return ApiClient{std::move(direct), std::move(api_base), std::move(api_path), timeout};
}

ApiClient gateway_api_client(std::string api_base, std::string api_path,
                             gateway::GatewayClient gateway, std::chrono::milliseconds timeout) {
  return ApiClient{GatewayTransport{std::move(gateway)}, std::move(api_base), std::move(api_path),
                   timeout};
}

std::string direct_request_url(const ApiClient& client, std::string_view path) {
  return trim_end_slashes(client.api_base) + "/" +
         std::string(trim_leading_slashes(join_api_url(client.api_path, path)));
}

std::string_view method_name(HttpMethod method) noexcept {
  return method == HttpMethod::Post ? "POST" : "GET";
}

std::string join_api_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, trim_leading_slashes(path));
}

px::http::Headers build_api_headers(std::optional<std::string_view> authorization,
                                    std::optional<std::string_view> content_type,
                                    std::optional<std::string_view> accept_language) {
  px::http::Headers headers;
  auto add = [&](std::string_view name, std::optional<std::string_view> value) {
    if (value && usable_header_value(*value)) headers.emplace_back(name, *value);
  };
  add("Authorization", authorization);
  add("Content-Type", content_type);
  add("Accept-Language", accept_language);
  return headers;
}

std::expected<PanelResponse, px::AppError> api_request(const ApiClient& client, HttpMethod method,
                                                       std::string_view path,
                                                       const px::http::Headers& headers,
                                                       const std::optional<nlohmann::json>& body) {
  std::optional<std::string> body_bytes;
  if (body) {
    auto written = write_body(*body);
    if (!written) return std::unexpected(std::move(written.error()));
    body_bytes = std::move(*written);
  }
  const std::string panel_path = join_api_url(client.api_path, path);

  auto answer = std::visit(
      [&](const auto& route) -> std::expected<RawAnswer, px::AppError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(route)>, GatewayTransport>) {
          return send_gateway(route, method, panel_path, headers, body_bytes);
        } else {
          return send_direct(client, route, method, panel_path, headers, body_bytes);
        }
      },
      client.transport);
  if (!answer) return std::unexpected(std::move(answer.error()));

  if (auto bad = px::find_utf8_error(answer->body)) {
    return std::unexpected(px::AppError::e5001("Invalid UTF-8 response: " + bad->message()));
  }
  auto parsed = parse_body(answer->body);
  if (!parsed) {
    return std::unexpected(px::AppError::e5001("Invalid JSON response: " + parsed.error()));
  }
  return PanelResponse{static_cast<std::uint16_t>(answer->status), std::move(*parsed)};
}

std::optional<px::AppError> map_status_error(int status, const OrderedJson& body) {
  const std::string message = envelope_message_or(body, kRequestFailed);
  if (status == 401) {
    PX_WARN(kTransportLog, "[API] Token expired (401): {}", message);
    return px::AppError::e4005();
  }
  if (status == 403) {
    PX_WARN(kTransportLog, "[API] Forbidden (403): {}", message);
    return px::AppError::e4004(message);
  }
  if (status >= 500 && status <= 599) {
    PX_ERROR(kTransportLog, "[API] Server error ({}): {}", status, message);
    return panel_refusal(fmt::format("服务器错误: {}", message));
  }
  return std::nullopt;
}

px::AppError map_request_error(const px::http::Error& error) {
  if (error.is_timeout()) {
    PX_WARN(kTransportErrorLog, "[API] Request timeout: {}", error.message);
    return px::AppError::e4006();
  }
  // The connection layer fails on a refused port, an unknown name, a failed
  // handshake or a refusing proxy alike: no connection was made.
  switch (error.kind) {
    case px::http::ErrorKind::Connect:
    case px::http::ErrorKind::Resolve:
    case px::http::ErrorKind::Tls:
    case px::http::ErrorKind::Proxy:
      PX_WARN(kTransportErrorLog, "[API] Connection error: {}", error.message);
      return px::AppError::e4003(px::capture_error_backtrace());
    default:
      break;
  }
  PX_WARN(kTransportErrorLog, "[API] Request error: {}", error.message);
  return px::AppError::e4003(std::make_shared<px::ErrorCause>(error.message));
}

std::expected<PanelResponse, px::AppError> api_get(const ApiClient& client,
                                                   std::optional<std::string_view> authorization,
                                                   std::string_view path) {
  auto response =
      api_request(client, HttpMethod::Get, path, build_api_headers(authorization), std::nullopt);
  if (!response) return response;
  if (auto error = map_status_error(response->status, response->body)) {
    return std::unexpected(std::move(*error));
  }
  return response;
}

std::expected<PanelResponse, px::AppError> api_post_json(
    const ApiClient& client, std::optional<std::string_view> authorization, std::string_view path,
    const nlohmann::json& body) {
  auto response = api_request(client, HttpMethod::Post, path,
                              build_api_headers(authorization, kJsonContentType), body);
  if (!response) return response;
  if (auto error = map_status_error(response->status, response->body)) {
    return std::unexpected(std::move(*error));
  }
  return response;
}

bool is_success_status(int status) noexcept {
  return status >= 200 && status <= 299;
}

std::optional<std::string> envelope_message(const OrderedJson& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("message");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string envelope_message_or(const OrderedJson& body, std::string_view fallback) {
  if (auto message = envelope_message(body)) return std::move(*message);
  return std::string(fallback);
}

const OrderedJson* envelope_data(const PanelResponse& response) {
  if (!is_success_status(response.status) || !response.body.is_object()) return nullptr;
  auto it = response.body.find("data");
  return it == response.body.end() ? nullptr : &*it;
}

px::AppError panel_refusal(std::string text) {
  return px::AppError::e4003(px::ErrorCause::peer_reason(std::move(text)));
}

std::optional<V2bConfig> read_v2b_config_answer(std::string_view text) {
  auto parsed = parse_body(std::string(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("data");
  if (it == parsed->end()) return std::nullopt;
  auto config = read_v2b_config(*it);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace px::api
