/*
 * Finds the gateway's TXT configuration, from the cache if a fresh copy is there, otherwise by
 * asking DNS. Hosts are tried one after another, and for each of them all configured DoH and UDP
 * resolvers race, the first message received deciding the outcome. The first config that isn't
 * empty is cached and returned. Failures are logged, and the caller sees them only as an empty
 * config.
 */
#include "px/api/gateway/txt_fetch.h"

#include <chrono>

#include <fmt/format.h>

#include "px/api/metadata_store.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "px/utils/time.h"

namespace px::api::gateway {
namespace {

constexpr std::string_view kTxtFetchLog = "px_api::gateway::txt_config";

// The display name is part of both keys and is read on each call, so a changed name leads to
// separate cache entries.
std::string config_key() { return api_runtime().display_name + "_txt_gateway_config"; }
std::string time_key() { return api_runtime().display_name + "_txt_cache_time"; }

}  // namespace

// A missing, expired or unreadable entry gives the same nullopt, so a stored text that no longer
// parses just leads to a new lookup.
std::optional<TxtGatewayConfig> load_txt_config_cache() {
  const TimedEntry entry = read_timed_entry(config_key(), time_key(), kTxtCacheTtlSeconds);
  if (entry.state == TimedEntry::State::Expired) {
    PX_DEBUG(kTxtFetchLog, "[Gateway TXT] Cache expired ({}s > {}s)", entry.age_seconds,
             kTxtCacheTtlSeconds);
  }
  if (entry.state != TimedEntry::State::Fresh) return std::nullopt;
  auto config = read_txt_gateway_config(entry.text);
  if (!config) return std::nullopt;
  PX_DEBUG(kTxtFetchLog, "[Gateway TXT] Loaded config from cache ({}s old)", entry.age_seconds);
  return std::move(*config);
}

// A failure is only logged, because the caller already has the config and can use it without the
// cache.
void save_txt_config_cache(const TxtGatewayConfig& config) {
  auto fail = [](const px::AppError& e) {
    PX_WARN(kTxtFetchLog, "[Gateway TXT] Failed to cache config: {}", e.reason());
  };
  auto text = write_txt_gateway_config(config);
  if (!text) {
    fail(px::AppError::e3003(fmt::format("Failed to serialize TXT config: {}", text.error())));
    return;
  }
  if (auto set = write_timed_entry(config_key(), time_key(), *text); !set) return fail(set.error());
  PX_DEBUG(kTxtFetchLog, "[Gateway TXT] Saved config to cache");
}

TxtGatewayConfig race_txt_lookup(std::string_view host, const DnsSettings& settings) {
  PX_INFO(kTxtFetchLog, "[Gateway TXT] Resolving via UDP+DoH race: {}", host);
  auto [sender, receiver] = TxtRaceChannel::make(1);
  // The tasks are detached and may still run after a winner or the timeout ends this call, so they
  // share a copy of the settings and own their host string instead of referring to the arguments.
  auto shared = std::make_shared<const DnsSettings>(settings);
  auto start = [&](ResolverEntry entry) {
    spawn_detached([entry = std::move(entry), h = std::string(host), s = sender, shared]() mutable {
      txt_query_task(entry, std::move(h), std::move(s), *shared);
    });
  };
  for (const DohResolverEntry& e : settings.doh_resolvers) start(e);
  for (const UdpResolverEntry& e : settings.udp_resolvers) start(e);
  // Drops this function's own sender so that the channel can close once the tasks are done;
  // otherwise a failure of all resolvers would be noticed only at the deadline. start captures
  // sender by reference, so it must not be called after this.
  sender.reset();
  const auto deadline = std::chrono::steady_clock::now() + settings.race_timeout;
  TxtRaceMessage message;
  switch (receiver.receive_until(deadline, message)) {
    case TxtRaceChannel::Status::Value:
      PX_INFO(kTxtFetchLog, "[Gateway TXT] Race winner: {}, cust_domains={}, gateway_urls={}",
              message.first, message.second.cust_domains.size(),
              message.second.platform_gateway_urls.size());
      return std::move(message.second);
    case TxtRaceChannel::Status::Closed:
      PX_WARN(kTxtFetchLog, "[Gateway TXT] All DNS servers failed or returned empty");
      return {};
    case TxtRaceChannel::Status::Timeout:
      break;
  }
  PX_WARN(kTxtFetchLog, "[Gateway TXT] DNS race timeout (8s)");
  return {};
}

TxtGatewayConfig fetch_gateway_txt_config(std::span<const std::string> hosts,
                                          const DnsSettings& settings) {
  if (auto cached = load_txt_config_cache()) {
    PX_INFO(kTxtFetchLog, "[Gateway TXT] Using cached config");
    return std::move(*cached);
  }
  // Each host gets a full race_timeout of its own: three silent hosts at 5 seconds each can hold
  // the caller for about 15.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string host(px::trim_ascii(hosts[i]));
    if (host.empty()) continue;
    PX_INFO(kTxtFetchLog, "[Gateway TXT] Trying host {}/{}: {}", i + 1, hosts.size(), hosts[i]);
    TxtGatewayConfig config = race_txt_lookup(host, settings);
    // An empty config is not saved, so a failed lookup is tried again on the next call instead of
    // being served from the cache.
    if (!config.empty()) {
      save_txt_config_cache(config);
      return config;
    }
    PX_WARN(kTxtFetchLog, "[Gateway TXT] {} returned empty config, trying next", hosts[i]);
  }
  PX_WARN(kTxtFetchLog, "[Gateway TXT] All hosts failed, returning empty config");
  return {};
}

TxtGatewayConfig fetch_gateway_txt_config(std::span<const std::string> hosts) {
  return fetch_gateway_txt_config(hosts, dns_settings_from_runtime());
}

}  // namespace px::api::gateway
