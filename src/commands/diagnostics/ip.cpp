/*
 * Runs two retry loops around one provider race. Both take their provider list from the diagnostic
 * endpoints, repeat the race until an answer parses or the limit passes, then replace the
 * provider's country with the GeoIP one before building the JSON. The direct lookup first tries a
 * cache guarded by a shared mutex and refills it on success; the proxy lookup builds its own
 * client for the current mixed port and caches nothing. The free functions at the end forward to
 * one shared lookup object.
 */
#include "commands/diagnostics/ip.h"

#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/endpoints.h"
#include "px/api/gateway/dns.h"
#include "px/utils/log.h"
#include "px/utils/race_fetch.h"
#include "px/utils/text.h"
#include "state/direct_http_client.h"
#include "system/proxy.h"

namespace pexora::commands::diagnostics {
namespace {

using pexora::diagnostics::diagnostic_endpoints;
using pexora::diagnostics::IpInfo;
using pexora::diagnostics::kMaxIpAnswerBytes;
using pexora::diagnostics::parse_ip_response;

constexpr std::string_view kIpLog = "pexora_lib::commands::system::ip";

constexpr std::string_view kRealIpTimeout = "获取真实 IP 超时";
constexpr std::string_view kProxyIpTimeout = "获取代理 IP 超时";
constexpr std::string_view kExitUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";

using Clock = std::chrono::steady_clock;

// For log lines: the code US gives Some("US"), a missing one gives None.
std::string optional_code_text(const std::optional<std::string>& code) {
  return code ? fmt::format("Some(\"{}\")", *code) : std::string("None");
}

}  // namespace

std::optional<IpInfo> fetch_ip_info(std::chrono::milliseconds timeout,
                                    const px::http::Client& client,
                                    std::span<const std::string> providers) {
  // An empty list and a lost race both give nullopt, so the callers' loops treat them alike and
  // try again until their limit.
  if (providers.empty()) return std::nullopt;
  px::http::RaceFetchOptions options;
  options.timeout = timeout;
  options.batch_size = 0;
  options.benchmark = false;
  // Built once and shared by all calls; the lambda captures nothing, so sharing it carries no
  // state from one race to another.
  static const auto parser = std::make_shared<const px::http::RaceParser<IpInfo>>(
      [](std::string_view body) { return parse_ip_response(body); });
  auto won = px::http::race_fetch<IpInfo>(client, providers, options, parser);
  if (!won) return std::nullopt;
  return std::move(won->data);
}

// The parts are const from here on, which lets the lookups read them without the lock. The geoip
// pointer is used unchecked and must outlive this object.
IpLookup::IpLookup(IpLookupParts parts) : parts_(std::move(parts)) {}

// Country and code from our own database, whatever the provider said.
void IpLookup::fill_country(IpInfo& info, std::string_view tag) const {
  // Cleared first, so an address the database does not know ends up with no country instead of the
  // provider's.
  info.country.reset();
  info.country_code.reset();
  if (auto code = parts_.geoip->country_of(info.ip)) {
    PX_DEBUG(kIpLog, "[{}] GeoIP lookup: {} -> {}", tag, info.ip, *code);
    // The name is looked up before the next line moves the code away.
    info.country = utils::country_name_zh(*code);
    info.country_code = std::move(*code);
  }
}

std::expected<app::Json, px::AppError> IpLookup::real_ip() {
  const IpLookupTiming& t = parts_.timing;
  {
    // Shared, so cache hits do not wait for each other. The block ends before the network work, so
    // a slow lookup never holds the lock; two callers that both miss each run their own race, and
    // the later store stays.
    std::shared_lock lock(cache_mutex_);
    if (cache_ && parts_.clock() - cache_->fetched_at < t.cache_lifetime) {
      PX_DEBUG(kIpLog, "[get_real_ip] Returning cached IP: {}", cache_->info.ip);
      return to_json(cache_->info);
    }
  }
  const std::vector<std::string> providers = diagnostic_endpoints().real_ip_providers;
  const auto start = Clock::now();
  std::optional<IpInfo> info;
  while (!info) {
    // Tested only before an attempt. With the defaults, a race begun at 14.9 s may still use its 5
    // s timeout and the 1.5 s pause, so the error can come after about 21.4 s.
    if (Clock::now() - start >= t.real_ip_limit) {
      return std::unexpected(px::AppError::e3003(std::string(kRealIpTimeout)));
    }
    info = fetch_ip_info(t.real_ip_request_timeout, state::direct_http_client(), providers);
    if (!info) std::this_thread::sleep_for(t.retry_pause);
  }
  fill_country(*info, "get_real_ip");
  {
    std::unique_lock lock(cache_mutex_);
    // Stored after the country is filled in, so cached answers carry it too. The age counts from
    // the end of the lookup, and a failed lookup leaves the old entry alone.
    cache_ = CacheEntry{*info, parts_.clock()};
  }
  PX_INFO(kIpLog, "[get_real_ip] Got real IP: {}, country: {}", info->ip,
          optional_code_text(info->country_code));
  return to_json(*info);
}

std::expected<app::Json, px::AppError> IpLookup::proxy_ip() {
  const IpLookupTiming& t = parts_.timing;
  const std::uint16_t port = system::read_mixed_port();
  // With socks5h the proxy resolves the host names, so the providers' DNS lookups go through the
  // core as well. The port is read anew on each call.
  const std::string proxy = fmt::format("socks5h://127.0.0.1:{}", port);
  PX_INFO(kIpLog, "[get_proxy_ip] Using SOCKS5h proxy: {}", proxy);

  px::http::ClientOptions options;
  options.proxy = proxy;
  options.user_agent = std::string(kExitUserAgent);
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = std::chrono::seconds(8);
  options.reuse_connections = false;
  options.max_response_bytes = kMaxIpAnswerBytes;
  const px::http::Client client(std::move(options));

  const std::vector<std::string> providers = diagnostic_endpoints().proxy_ip_providers;
  const auto start = Clock::now();
  std::uint32_t attempts = 0;
  std::optional<IpInfo> info;
  while (!info) {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= t.proxy_ip_limit) {
      PX_WARN(kIpLog, "[get_proxy_ip] SOCKS5h proxy failed after {} attempts ({})", attempts,
              px::api::gateway::format_elapsed(elapsed));
      return std::unexpected(px::AppError::e3003(std::string(kProxyIpTimeout)));
    }
    ++attempts;
    info = fetch_ip_info(t.proxy_ip_request_timeout, client, providers);
    if (!info) {
      PX_DEBUG(kIpLog, "[get_proxy_ip] Attempt {} race_fetch failed, retrying...", attempts);
      std::this_thread::sleep_for(t.retry_pause);
    }
  }
  fill_country(*info, "get_proxy_ip");
  PX_INFO(kIpLog, "[get_proxy_ip] Got IP via proxy: {}, country: {} (attempt {})", info->ip,
          optional_code_text(info->country_code), attempts);
  return to_json(*info);
}

void IpLookup::clear_cache() {
  std::unique_lock lock(cache_mutex_);
  cache_.reset();
  PX_DEBUG(kIpLog, "[clear_ip_cache] Cache cleared");
}

IpLookup& ip_lookup() {
  // Initialised once even if several threads arrive together, and still valid for a command
  // running while the program exits.
  static IpLookup* const lookup = new IpLookup(IpLookupParts{});  // never freed
  return *lookup;
}

std::expected<app::Json, px::AppError> get_real_ip() {
  return ip_lookup().real_ip();
}

std::expected<app::Json, px::AppError> get_proxy_ip() {
  return ip_lookup().proxy_ip();
}

void clear_ip_cache() {
  ip_lookup().clear_cache();
}

}  // namespace pexora::commands::diagnostics
