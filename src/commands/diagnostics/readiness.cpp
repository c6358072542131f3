/*
 * Decides readiness in stages, from the strongest evidence to the weakest. Probes through the
 * mixed port repeat until one succeeds or the budget is spent; only then is the core's health
 * asked, and only if that fails is one probe sent without the proxy setting. The first stage that
 * passes ends the work with true. The calls into the rest of the program come in through the
 * environment, while the probe URL and the HTTP clients are made here.
 */
#include "commands/diagnostics/readiness.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/manager.h"
#include "diagnostics/endpoints.h"
#include "px/api/gateway/dns.h"
#include "px/utils/http.h"
#include "px/utils/log.h"
#include "system/proxy.h"

namespace pexora::commands::diagnostics {
namespace {

using pexora::diagnostics::diagnostic_endpoints;

constexpr std::string_view kReadinessLog = "pexora_lib::commands::system::ip";

using Clock = std::chrono::steady_clock;

// A 204 counts as success; a redirect status that is still there at the end does not.
bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string status_text(int status) { return px::http::status_text(status); }

px::http::Request probe_request(const std::string& url) {
  px::http::Request request;
  request.url = url;
  // The status of the final answer counts.
  request.max_redirects = 10;
  return request;
}

bool direct_probe(const std::string& url) {
  px::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.request_timeout = std::chrono::seconds(5);
  options.max_response_bytes = 1 << 20;
  const px::http::Client client(std::move(options));
  const auto response = client.send(probe_request(url));
  return response && is_success(response->status);
}

}  // namespace

// These are callables, not values, so health and adapters are read when a stage needs them, which
// is after the probe loop. The pause keeps its default from the struct.
ReadinessEnvironment default_readiness_environment() {
  ReadinessEnvironment env;
  env.mixed_port = [] { return system::read_mixed_port(); };
  env.core_healthy = [] { return core::core_manager()->is_healthy(); };
  env.adapters = [] { return platform::list_network_interfaces(); };
  return env;
}

std::optional<platform::NetworkInterface> active_tun_adapter(
    const platform::InterfaceList& adapters) {
  for (const platform::NetworkInterface& adapter : adapters) {
    // The prefix match is case-sensitive and loose: "tun0" and "tunnel" both pass, "Tun0" does
    // not.
    const bool named = adapter.name.starts_with("utun") || adapter.name.starts_with("tun");
    if (named && !adapter.addresses.empty()) return adapter;
  }
  return std::nullopt;
}

std::expected<bool, px::AppError> verify_proxy_ready_with(std::optional<std::uint64_t> timeout_ms,
                                                          const ReadinessEnvironment& env) {
  // A budget of centuries is as good as endless and keeps the clock sums in range.
  constexpr std::uint64_t kLongestBudgetMs = std::uint64_t{1} << 40;
  // The cap is 2^40 ms, about 1.1e18 ns, which still fits a signed 64-bit nanosecond count (about
  // 9.2e18). An uncapped 64-bit value could overflow in the comparison with the elapsed time.
  const auto budget = std::chrono::milliseconds(
      std::min(timeout_ms.value_or(kDefaultReadyTimeoutMs), kLongestBudgetMs));
  const auto start = Clock::now();
  // Read once before the loop, so all attempts of this call use the same port.
  const std::string proxy = fmt::format("socks5h://127.0.0.1:{}", env.mixed_port());
  const std::string probe_url = diagnostic_endpoints().probe_url;

  px::http::ClientOptions options;
  options.proxy = proxy;
  options.connect_timeout = std::chrono::seconds(2);
  options.request_timeout = std::chrono::seconds(3);
  options.reuse_connections = false;
  options.max_response_bytes = 1 << 20;
  const px::http::Client client(std::move(options));

  std::uint32_t attempts = 0;
  // Tested before each attempt, so the last one may run past the budget. If every probe takes its
  // full 3 s, then with the 0.5 s pause attempts start at 0, 3.5, 7, 10.5 and 14 s, and the loop
  // ends at 17.5 s instead of 15. A budget of 0 skips straight to the fallbacks with no attempt
  // made.
  while (Clock::now() - start < budget) {
    ++attempts;
    const auto response = client.send(probe_request(probe_url));
    // Transport errors and statuses outside 200 to 299 both lead to another attempt; they differ
    // only in the log line.
    if (response && is_success(response->status)) {
      PX_INFO(kReadinessLog, "[verify_proxy_ready] Proxy ready after {} attempts ({})", attempts,
              px::api::gateway::format_elapsed(Clock::now() - start));
      return true;
    }
    if (response) {
      PX_DEBUG(kReadinessLog, "[verify_proxy_ready] Attempt {} got status {}, retrying...",
               attempts, status_text(response->status));
    } else {
      PX_DEBUG(kReadinessLog, "[verify_proxy_ready] Attempt {} failed: {}, retrying...", attempts,
               response.error().message);
    }
    std::this_thread::sleep_for(env.pause);
  }
  PX_WARN(kReadinessLog,
          "[verify_proxy_ready] SOCKS5 probe failed after {} attempts ({}), checking mihomo API as "
          "fallback...",
          attempts, px::api::gateway::format_elapsed(Clock::now() - start));

  if (env.core_healthy()) {
    // The adapters choose the log message and nothing else: both ways out of this block return
    // true. A list that cannot be read counts as empty.
    auto adapters = env.adapters();
    const platform::InterfaceList none;
    if (auto tun = active_tun_adapter(adapters ? *adapters : none)) {
      PX_DEBUG(kReadinessLog, "[TUN detect] Found active TUN interface: {} ({} addrs)", tun->name,
               tun->addresses.size());
      PX_WARN(
          kReadinessLog,
          "[verify_proxy_ready] Mihomo API alive but SOCKS5 probe failed. Detected external TUN "
          "interface — another TUN proxy is likely intercepting outbound traffic. Returning "
          "ready=true to allow fallback IP detection.");
      return true;
    }
    PX_INFO(
        kReadinessLog,
        "[verify_proxy_ready] Mihomo API alive, treating as ready (SOCKS5 outbound may be slow)");
    return true;
  }

  PX_WARN(kReadinessLog,
          "[verify_proxy_ready] Both SOCKS5 and API failed, trying direct network probe...");
  // Passing here means the network works without the proxy, so callers must not take true as proof
  // that the mixed port answered.
  if (direct_probe(probe_url)) {
    PX_WARN(kReadinessLog,
            "[verify_proxy_ready] Direct network works but proxy chain is broken. Returning "
            "ready=true to allow get_proxy_ip() fallback.");
    return true;
  }
  PX_WARN(kReadinessLog, "[verify_proxy_ready] All three probes failed (SOCKS5 / API / direct)");
  // The one negative result. Failed probes end up here as false, never as an error value.
  return false;
}

std::expected<bool, px::AppError> verify_proxy_ready(std::optional<std::uint64_t> timeout_ms) {
  return verify_proxy_ready_with(timeout_ms, default_readiness_environment());
}

}  // namespace pexora::commands::diagnostics
