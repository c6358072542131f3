// The controller's proxy table (GET /proxies, GET /proxies/{name}), member
// selection (PUT /proxies/{group}) and the delay tests it runs for us.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/api/controller_client.h"
#include "px/utils/app_error.h"

namespace pexora::core::api {

struct DelayHistory {
  std::string time;
  std::uint32_t delay = 0;

  bool operator==(const DelayHistory&) const = default;
};

struct ProxyInfo {
  std::string name;
  std::string type;
  std::optional<bool> udp;
  std::optional<bool> xudp;
  std::optional<bool> tfo;
  std::vector<DelayHistory> history;
  std::optional<std::vector<std::string>> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> icon;

  bool operator==(const ProxyInfo&) const = default;
};

struct ProxiesResponse {
  // Iteration order is unspecified; callers must not rely on it.
  std::unordered_map<std::string, ProxyInfo> proxies;

  bool operator==(const ProxiesResponse&) const = default;
};

// Letters, digits and "-._~" kept; every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);

// A value as one segment of a controller path: percent-encoded, and a "." or
// ".." segment escaped as "%2E" so that it is not resolved away.
std::string encode_path_segment(std::string_view text);

// A proxy or group name as one segment of a controller path. The core's
// router decodes a path parameter twice, so the encoded name has its "%"
// encoded once more: "a%41" goes out as "a%252541" and arrives as "a%41",
// not as "aA".
std::string encode_path_name(std::string_view name);

std::expected<ProxyInfo, std::string> parse_proxy_info(std::string_view body);
std::expected<ProxiesResponse, std::string> parse_proxies_response(std::string_view body);

namespace detail {
// The tree reader alone (see parse_connections_with_tree).
std::expected<ProxiesResponse, std::string> parse_proxies_with_tree(std::string_view body);
}  // namespace detail

// GET /proxies; a status outside 200-299 or a body that does not decode gives
// E4003. A name listed twice is read as its later entry.
std::expected<ProxiesResponse, px::AppError> get_core_proxies(const CoreApiClient& client);
// GET /proxies/{name}: E4001 (the name) on 404, E4003 for another status
// outside 200-299 and for transport and decoding failures.
std::expected<ProxyInfo, px::AppError> get_core_proxy(const CoreApiClient& client,
                                                      std::string_view name);
// relay, urltest, selector, fallback, loadbalance in any letter case.
bool is_group_type(std::string_view type);

// PUT /proxies/{group} {"name": proxy}.
std::expected<void, px::AppError> select_core_proxy(const CoreApiClient& client,
                                                    std::string_view group, std::string_view proxy);

inline constexpr std::string_view kDefaultDelayTestUrl = "http://www.gstatic.com/generate_204";
inline constexpr std::uint32_t kDefaultDelayTimeoutMs = 5'000;
// The core reads a delay test's time-out as a signed 16-bit number of
// milliseconds and answers 400 to a larger one, which would show as every
// node failing. The commands take any unsigned 32-bit time-out, so a longer
// one is clamped to the longest wait the core accepts.
inline constexpr std::uint32_t kMaxCoreDelayTimeoutMs = 32'767;
constexpr std::uint32_t core_delay_timeout(std::uint32_t timeout_ms) noexcept {
  return timeout_ms < kMaxCoreDelayTimeoutMs ? timeout_ms : kMaxCoreDelayTimeoutMs;
}

// The one member read of the core's delay answer.
std::expected<std::uint32_t, std::string> parse_delay_response(std::string_view body);

// GET /proxies/{name}/delay with the time-out clamped by core_delay_timeout:
// E3002 on 504, E4001 (the name) on another non-2xx status, E4003 for
// transport and decoding failures.
std::expected<std::uint32_t, px::AppError> test_proxy_delay_api(const CoreApiClient& client,
                                                                std::string_view name,
                                                                std::string_view url,
                                                                std::uint32_t timeout_ms);
// GET /group/{name}/delay: 404 (no such group) and 504 (no member answered)
// give an empty map; another status outside 200-299 gives E4003.
std::expected<std::map<std::string, std::uint32_t>, px::AppError> test_group_delay_api(
    const CoreApiClient& client, std::string_view group, std::string_view url,
    std::uint32_t timeout_ms);

}  // namespace pexora::core::api
