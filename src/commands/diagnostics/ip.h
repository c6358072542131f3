// The public address of the machine (asked directly) and the exit address of
// the proxy (asked through the core's mixed port), each from echo services
// raced against each other, with the country from the GeoIP database.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "app/command.h"
#include "diagnostics/ip_answer.h"
#include "px/utils/app_error.h"
#include "px/utils/http.h"
#include "utils/geoip.h"

namespace pexora::commands::diagnostics {

// All providers at once through the client; the first answer that parses
// wins and the rest are stopped. None when no provider gave one.
std::optional<pexora::diagnostics::IpInfo> fetch_ip_info(std::chrono::milliseconds timeout,
                                                         const px::http::Client& client,
                                                         std::span<const std::string> providers);

// The waits of the lookups.
struct IpLookupTiming {
  std::chrono::milliseconds real_ip_limit{15'000};
  std::chrono::milliseconds proxy_ip_limit{20'000};
  std::chrono::milliseconds retry_pause{1'500};
  std::chrono::milliseconds real_ip_request_timeout{5'000};
  std::chrono::milliseconds proxy_ip_request_timeout{6'000};
  // How long a real address is served from the cache.
  std::chrono::seconds cache_lifetime{300};
};
// What a lookup works with.
struct IpLookupParts {
  IpLookupTiming timing;
  // The clock of the cache's ages.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // Where the countries come from.
  utils::GeoIp* geoip = &utils::geoip();
};

// The two lookups and the cache of the real address.
class IpLookup {
 public:
  explicit IpLookup(IpLookupParts parts);

  std::expected<app::Json, px::AppError> real_ip();
  std::expected<app::Json, px::AppError> proxy_ip();
  void clear_cache();

 private:
  struct CacheEntry {
    pexora::diagnostics::IpInfo info;
    std::chrono::steady_clock::time_point fetched_at;
  };
  void fill_country(pexora::diagnostics::IpInfo& info, std::string_view tag) const;

  const IpLookupParts parts_;
  std::shared_mutex cache_mutex_;
  std::optional<CacheEntry> cache_;
};

// The program's lookup, behind the commands.
IpLookup& ip_lookup();
std::expected<app::Json, px::AppError> get_real_ip();
std::expected<app::Json, px::AppError> get_proxy_ip();
void clear_ip_cache();

}  // namespace pexora::commands::diagnostics
