// The client of the proxy core's local REST controller: where it is, the
// optional secret, and the calls the program makes on "/version",
// "/connections" and "/configs".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "px/utils/app_error.h"
#include "px/utils/http.h"

namespace pexora::core::api {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::milliseconds kControllerRequestTimeout{10'000};
// The controller is on loopback: a connect that takes longer will not succeed.
inline constexpr std::chrono::milliseconds kControllerConnectTimeout{2'000};
inline constexpr std::chrono::milliseconds kHealthCheckTimeout{3'000};
// Proxy lists of large subscriptions run to a few megabytes.
inline constexpr std::size_t kMaxControllerResponseBytes = 32u << 20;

// An immutable value; copies share one HTTP client and its connection pool.
struct CoreApiClient {
  std::string base_url;  // without a trailing "/"
  std::optional<std::string> secret;
  std::shared_ptr<const px::http::Client> client;
};

CoreApiClient new_core_api_client(std::string base_url, std::optional<std::string> secret);

// One request on the controller, built but not sent. A fault found while
// building (a secret the header cannot carry) is kept and reported by send().
class CoreApiRequest {
 public:
  CoreApiRequest(const CoreApiClient& client, std::string_view method, std::string_view path);

  CoreApiRequest& timeout(std::chrono::milliseconds t);
  // Sets the body to the compact JSON text and the JSON content type.
  CoreApiRequest& json(const Json& body);

  std::expected<px::http::Response, px::http::Error> send() const;

  const px::http::Request& request() const noexcept { return request_; }

 private:
  std::shared_ptr<const px::http::Client> client_;
  px::http::Request request_;
  std::optional<px::http::Error> error_;
};

CoreApiRequest core_api_request(const CoreApiClient& client, std::string_view method,
                                std::string_view path);

// "503 Service Unavailable"; "<unknown status code>" after a code without a
// standard phrase.
std::string status_text(int status);

bool is_success_status(int status) noexcept;

// E4003 for a reply whose status is outside 200-299, its cause naming the
// status and the core's own "message". A refusal (401 for a wrong secret)
// must never be read as an answer, even when its body would parse as one.
px::AppError refused_reply_error(const px::http::Response& response);

struct VersionResponse {
  std::string version;
  std::optional<bool> meta;
  std::optional<bool> premium;
};

std::expected<VersionResponse, std::string> parse_version_response(std::string_view body);

// GET /version with its own 3 s time-out. Only a VersionResponse counts as a
// live controller.
std::expected<VersionResponse, px::AppError> core_health_check(const CoreApiClient& client);

// DELETE /connections.
std::expected<void, px::AppError> api_close_all_connections(const CoreApiClient& client);

struct ConfigResponse {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<bool> allow_lan;
  std::optional<std::string> bind_address;
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> ipv6;
  std::optional<bool> tun_enable;  // "tun": {"enable": ...}
};

std::expected<ConfigResponse, std::string> parse_config_response(std::string_view body);

struct CoreConfigPatch {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<bool> allow_lan;
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> ipv6;
};

// The keys in their fixed order, fields without a value left out.
Json to_json(const CoreConfigPatch& patch);

// GET /configs; a status outside 200-299 fails, else the body must read.
std::expected<ConfigResponse, px::AppError> api_get_configs(const CoreApiClient& client);
// PATCH /configs.
std::expected<void, px::AppError> patch_core_config(const CoreApiClient& client,
                                                    const CoreConfigPatch& patch);
std::expected<void, px::AppError> patch_core_config_json(const CoreApiClient& client,
                                                         const Json& body);
// PUT /configs (?force=true when forced) with {"path":...,"payload":""}.
std::expected<void, px::AppError> reload_core_config(const CoreApiClient& client,
                                                     std::string_view config_path, bool force);
// PUT /configs with {"path":"","payload":text}: the core parses the text and
// reads no file. An empty text would make it reload the file it runs on.
std::expected<void, px::AppError> reload_core_config_text(const CoreApiClient& client,
                                                          std::string_view yaml, bool force);

}  // namespace pexora::core::api
