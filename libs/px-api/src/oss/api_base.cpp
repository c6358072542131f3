/*
 * Chooses the API address to use and keeps it where other threads can read it. select_best_api
 * tries the cached route first, then the custom domain of the site document through the domain
 * mask, then the listed domains. A successful choice is published with set_active_api and returned
 * together with the site document. A choice made over the network is also stored under
 * kBestApiKey, where cached_route finds it on a later call.
 */
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "px/api/domain_mask.h"
#include "px/api/metadata_store.h"
#include "px/api/oss.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"
#include "px/utils/race_fetch.h"
#include "px/utils/strict_json.h"
#include "px/utils/time.h"

namespace px::api {
namespace {

constexpr std::string_view kApiBaseLog = "px_api::oss";
constexpr std::string_view kBestApiKey = "best_api";

struct ActiveApiHolder {
  std::shared_mutex mutex;
  std::optional<ActiveApi> value;
};

// The holder is allocated once and never destroyed, so a thread still running during exit cannot
// meet a destroyed mutex.
ActiveApiHolder& holder() {
  static ActiveApiHolder* h = new ActiveApiHolder();
  return *h;
}

DomainMaskConfig mask_from(const CustDomain& entry) {
  DomainMaskConfig mask;
  mask.ip_domain = entry.ip_domain;
  mask.domain = entry.domain;
  mask.enabled = entry.status;
  mask.not_safe = entry.open_not_safe;
  mask.target_domain = entry.domain;
  mask.host_override = host_with_port(entry.domain);
  return mask;
}

// A failed mask is only logged here, because cached_route goes on with the cached address either
// way.
void apply_mask(const CustDomain& entry) {
  if (auto set = set_domain_mask(mask_from(entry)); !set) {
    PX_WARN(kApiBaseLog, "Failed to set domain mask config: {}", set.error().reason());
  }
}

std::optional<ApiBaseSelection> cached_route() {
  // The chosen address lives as long as the site document it came with.
  const TimedEntry best = read_timed_entry(kBestApiKey, "oss_cache_time", kOssCacheTtlSeconds);
  // A missing, expired or empty address sends select_best_api to the network, as does a site
  // document that cannot be read from the cache.
  if (best.state != TimedEntry::State::Fresh || best.text.empty()) return std::nullopt;
  auto config = read_oss_cache();
  if (!config) return std::nullopt;
  const auto& cust = config->cust_domain;
  // Both sides are trimmed because the custom domain is stored without end slashes while a listed
  // domain may be stored with them. A match means the cached choice was the custom domain, so its
  // mask has to be set again; for another address the mask is cleared.
  if (cust && cust->status && trim_end_slashes(cust->domain) == trim_end_slashes(best.text)) {
    apply_mask(*cust);
  } else {
    clear_domain_mask();
  }
  ActiveApi api{best.text, config->api_path};
  set_active_api(api);
  PX_INFO(kApiBaseLog, "Using cached best_api: {}", mask_url(best.text));
  // No guest configuration comes with a cached route, since nothing was fetched; a caller that
  // needs it has to fetch it.
  return ApiBaseSelection{std::move(*config), std::move(api), std::nullopt};
}

// Common end of the network paths. The address is written without a time of its own, as
// cached_route judges it by the time of the site document. A failed write costs only the cached
// route later; the choice still takes effect now.
ApiBaseSelection record(OssConfig config, std::string best_api, V2bConfig guest,
                        std::string_view line) {
  if (auto set = metadata_store()->set(kBestApiKey, best_api); !set) {
    PX_WARN(kApiBaseLog, "Failed to cache best_api: {}", set.error().reason());
  }
  ActiveApi api{best_api, config.api_path};
  set_active_api(api);
  PX_INFO(kApiBaseLog, "{}{}", line, mask_url(best_api));
  return ApiBaseSelection{std::move(config), std::move(api), std::move(guest)};
}

// Reads a probe answer, which must be an object with a "data" member. This is stricter than
// fetch_v2b_config, which reads the whole document when "data" is absent.
std::optional<V2bConfig> parse_probe(std::string_view body) {
  auto doc = px::json::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto data = doc->find("data");
  if (data == doc->end()) return std::nullopt;
  auto config = read_v2b_config(*data);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace

// Returns a copy made under the shared lock, so the caller's value stays intact when
// set_active_api replaces the stored one.
std::optional<ActiveApi> get_active_api() {
  std::shared_lock lock(holder().mutex);
  return holder().value;
}

void set_active_api(ActiveApi api) {
  std::unique_lock lock(holder().mutex);
  holder().value = std::move(api);
}

std::expected<ApiBaseSelection, px::AppError> select_best_api(const px::http::Client& client) {
  if (auto cached = cached_route()) return std::move(*cached);

  auto fetched = fetch_oss_config(client);
  if (!fetched) return std::unexpected(fetched.error());
  OssConfig config = std::move(*fetched);
  const std::string& user_agent = api_runtime().user_agent;

  // The custom domain first, through the mask.
  const auto& cust = config.cust_domain;
  if (!cust || !cust->status) {
    clear_domain_mask();
  } else if (auto set = set_domain_mask(mask_from(*cust)); !set) {
    PX_WARN(kApiBaseLog, "Failed to set domain mask config: {}", set.error().reason());
    clear_domain_mask();
  } else {
    // A custom domain that cannot be reached, for whatever reason, falls
    // back to the listed domains.
    auto masked = resolve_to_addrs(api_runtime().probe_timeout, user_agent);
    // A failure to resolve is put into the same result type as a failure to fetch, so the one
    // fallback below serves both.
    auto guest = masked ? fetch_v2b_config(*masked, cust->domain, config.api_path)
                        : std::expected<V2bConfig, px::AppError>(std::unexpected(masked.error()));
    if (guest) {
      // The address is copied out before config is moved into record, because cust refers into
      // config.
      std::string best = trim_end_slashes(cust->domain);
      return record(std::move(config), std::move(best), std::move(*guest),
                    "Selected best_api (cust_domain): ");
    }
    PX_WARN(kApiBaseLog, "cust_domain failed, fallback to normal domains: {}",
            guest.error().reason());
    // The mask was set for the attempt above and has to go before the listed domains are resolved
    // and probed.
    clear_domain_mask();
  }

  // The listed domains, probed.
  auto probing = resolve_to_addrs(api_runtime().probe_timeout, user_agent);
  if (!probing) return std::unexpected(probing.error());
  const std::vector<std::string>& domains = config.domain;
  if (domains.empty()) return std::unexpected(px::AppError::e5001("Empty domain list"));
  if (domains.size() == 1) {
    auto guest = fetch_v2b_config(*probing, domains[0], config.api_path);
    // With a single domain there is nothing to compare, so its own error is returned instead of
    // the general one used after a failed race.
    if (!guest) return std::unexpected(guest.error());
    std::string best = domains[0];
    return record(std::move(config), std::move(best), std::move(*guest), "Selected best_api: ");
  }
  std::vector<std::string> urls;
  urls.reserve(domains.size());
  for (const std::string& d : domains) {
    // Builds the same form of address as fetch_v2b_config, but with the probe path at the end.
    urls.push_back(
        fmt::format("{}/{}{}", trim_end_slashes(d), config.api_path, api_runtime().probe_path));
  }
  px::http::RaceFetchOptions options;
  options.timeout = api_runtime().probe_timeout;
  options.batch_size = 3;
  options.benchmark = true;
  auto parser = std::make_shared<const px::http::RaceParser<V2bConfig>>(parse_probe);
  auto won = px::http::race_fetch<V2bConfig>(*probing, urls, options, parser);
  std::string best;
  V2bConfig guest;
  if (won) {
    // The winner is known by its full probe address, so only scheme, host and port are kept as the
    // base.
    best = url_origin(won->url).value_or(domains[0]);
    PX_INFO(kApiBaseLog, "Fastest domain: {} ({}ms)", mask_url(best), won->elapsed_ms);
    guest = std::move(won->data);
  } else {
    PX_WARN(kApiBaseLog, "All domain tests failed, using first domain");
    // A last direct try with the first domain; it also supplies the guest configuration that a won
    // race would have delivered.
    auto first = fetch_v2b_config(*probing, domains[0], config.api_path);
    if (!first) return std::unexpected(px::AppError::e4008());
    best = domains[0];
    guest = std::move(*first);
  }
  return record(std::move(config), std::move(best), std::move(guest), "Selected best_api: ");
}

}  // namespace px::api
