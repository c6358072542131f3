// The public address of the machine (asked directly) and the exit address of
// the proxy (asked through the core's mixed port), each from echo services
// raced against each other, with the country from the GeoIP database.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/command.h"
#include "diagnostics/ip_answer.h"
#include "px/utils/app_error.h"
#include "px/utils/http.h"

namespace pexora::commands::diagnostics {

// All providers at once through the client; the first answer that parses
// wins and the rest are stopped. None when no provider gave one.
std::optional<pexora::diagnostics::IpInfo> fetch_ip_info(std::chrono::milliseconds timeout,
                                                         const px::http::Client& client,
                                                         std::span<const std::string> providers);

// The waits of the lookups; tests shorten them.
struct IpLookupTiming {
  std::chrono::milliseconds real_ip_limit{15'000};
  std::chrono::milliseconds proxy_ip_limit{20'000};
  std::chrono::milliseconds retry_pause{1'500};
  std::chrono::milliseconds real_ip_request_timeout{5'000};
  std::chrono::milliseconds proxy_ip_request_timeout{6'000};
  // How long a real address is served from the cache.
  std::chrono::seconds cache_lifetime{300};
};
void set_ip_lookup_timing_for_testing(IpLookupTiming timing);
// The clock of the cache's ages; empty: the steady clock.
void set_ip_cache_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock);

std::expected<app::Json, px::AppError> get_real_ip();
std::expected<app::Json, px::AppError> get_proxy_ip();
void clear_ip_cache();

}  // namespace pexora::commands::diagnostics
