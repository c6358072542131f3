/*
 * Finds a gateway that answers and makes it the active API. Candidates come from TXT records and
 * are tried one after another, masked ones through a client pinned to resolved addresses, until
 * one returns its site configuration. That configuration supplies the API path which the later
 * steps need: choosing a domain mask, publishing the active address and fetching the guest
 * configuration. The guest request reuses the client that won. The mask and the active address are
 * set before that request and are not taken back here if it fails.
 */
#include "px/api/gateway/discovery.h"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "px/api/domain_mask.h"
#include "px/api/gateway/client.h"
#include "px/api/gateway/dns.h"
#include "px/api/gateway/site_config.h"
#include "px/api/gateway/txt_fetch.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"
#include "px/utils/race_fetch.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"
#include "px/utils/url.h"

namespace px::api::gateway {
namespace {

constexpr std::string_view kGatewayDiscoveryLog = "pexora_lib::commands::config::oss";
namespace gw = px::api::gateway;

constexpr auto kGatewayTimeout = std::chrono::seconds(30);
constexpr auto kSpeedTestTimeout = std::chrono::seconds(5);

// One gateway address to try. An engaged mask sends it through masked_client(), an empty one
// through direct_client(). source is a view, so it has to point at text that outlives the
// candidate; the string literals used below do.
struct Candidate {
  std::string address;
  std::optional<px::api::CustDomain> mask;
  std::string_view source;
};

// The first candidate that returned a site configuration. The client is kept with it so that the
// guest request goes out with the same key, pinning and proxy settings that have just worked.
struct Accepted {
  std::string address;
  gw::GatewayClient client;
  gw::GatewaySiteConfig site;
};

// A direct start's client keeps the environment's proxy settings; a masked
// one dials the target host at the ip domain's addresses itself, on any port.
std::shared_ptr<const px::http::Client> gateway_http(
    std::optional<std::pair<std::string, std::vector<std::string>>> pinned = std::nullopt) {
  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  px::http::ClientOptions options;
  options.request_timeout = kGatewayTimeout;
  options.connect_timeout = runtime.connect_timeout;
  options.user_agent = runtime.user_agent;
  options.extra_ca_file = runtime.extra_ca_file;
  // A proxy would do the dialling itself and leave the pinned addresses unused, so pinning turns
  // the environment's proxy off.
  options.proxy_from_environment = !pinned;
  if (pinned) options.pinned_hosts.push_back(std::move(*pinned));
  return std::make_shared<const px::http::Client>(std::move(options));
}

// The masked start: the gateway's host dialled at the ip domain's addresses.
std::expected<gw::GatewayClient, px::AppError> masked_client(const Candidate& c) {
  // c.mask must be engaged, as it is dereferenced without a test; init_via_gateway() calls this
  // just for candidates that have one. The host in c.address stays in the URL, while ip_domain
  // supplies the addresses to dial.
  const std::string target = px::api::host_of_address(c.address);
  const std::string dial = px::api::host_of_address(c.mask->ip_domain);
  auto addrs = gw::dns_direct_resolve(dial);
  if (!addrs) return std::unexpected(addrs.error());
  // Pinning the host to an empty list would leave nothing to dial, so this counts as a failure and
  // the caller moves on to the next candidate.
  if (addrs->empty()) {
    return std::unexpected(px::AppError::e4003(
        std::make_shared<const px::ErrorCause>("ip_domain resolved to empty addrs")));
  }
  std::vector<std::string> shown;
  std::vector<std::string> ips;
  for (const gw::SocketAddress& a : *addrs) {
    shown.push_back(a.to_string());
    // The pin takes the bare IP, since the resolver leaves the port at 0. The log line above it
    // therefore shows addresses ending in ":0".
    ips.push_back(a.ip);
  }
  PX_INFO(kGatewayDiscoveryLog,
          "[Gateway Mask] resolve_to_addrs: target_host={}, ip_domain={}, addrs=[{}], not_safe={}",
          target, c.mask->ip_domain, fmt::join(shown, ", "), c.mask->open_not_safe);
  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  return gw::new_gateway_client(c.address, runtime.gateway_id, runtime.gateway_key,
                                gateway_http(std::pair{target, std::move(ips)}));
}

std::expected<gw::GatewayClient, px::AppError> direct_client(const Candidate& c) {
  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  // new_gateway_client() checks the key as well, but its arguments are evaluated first. Checking
  // here rejects a bad key before gateway_http() builds an HTTP client for nothing.
  if (auto key = gw::check_crypto_key(runtime.gateway_key); !key) {
    return std::unexpected(key.error());
  }
  return gw::new_gateway_client(c.address, runtime.gateway_id, runtime.gateway_key, gateway_http());
}

std::string cause_chain(const px::AppError& error) {
  std::vector<std::string> parts;
  // The limit of five keeps the log line short and ends the walk even if the chain is very long.
  // Two causes a and b come out as "a -> b".
  for (const px::ErrorCause* c = error.source(); c != nullptr && parts.size() < 5;
       c = c->source()) {
    parts.push_back(c->display());
  }
  return fmt::format("{}", fmt::join(parts, " -> "));
}

// The entry whose test address answered fastest, or the first.
std::size_t fastest_domain(const std::vector<px::api::CustDomain>& entries,
                           std::string_view api_path) {
  // Callers index entries with the result, so entries must not be empty. Each failure below gives
  // 0: a client that cannot be built, a race without a winner, or a winning URL that is not in the
  // map.
  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  px::http::ClientOptions options;
  options.request_timeout = kSpeedTestTimeout;
  options.connect_timeout = runtime.connect_timeout;
  options.user_agent = runtime.user_agent;
  options.extra_ca_file = runtime.extra_ca_file;
  options.proxy_from_environment = true;
  std::optional<px::http::Client> client;
  try {
    client.emplace(std::move(options));
  } catch (const std::exception&) {
    // Construction may throw. A failed speed test should not stop the discovery, so the first
    // entry is taken instead.
    return 0;
  }
  std::vector<std::string> urls;
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    urls.push_back(px::api::custom_domain_test_url(entries[i].domain, api_path));
    // Maps the URL back to its entry, because the race reports its winner by URL. If entries 0 and
    // 2 produce the same URL, index 2 replaces 0; the race could not tell them apart anyway.
    position[urls.back()] = i;
  }
  px::http::RaceFetchOptions race;
  race.timeout = kSpeedTestTimeout;
  race.batch_size = 3;
  race.benchmark = true;
  auto parser = std::make_shared<const px::http::RaceParser<bool>>(
      [](std::string_view body) -> std::optional<bool> {
        // Only a JSON body counts as an answer. An HTML page, such as an error page from a host
        // that replies quickly, yields no value.
        if (!px::api::is_json_body(body)) return std::nullopt;
        return true;
      });
  auto won = px::http::race_fetch<bool>(*client, urls, race, parser);
  if (!won) return 0;
  auto it = position.find(won->url);
  return it == position.end() ? 0 : it->second;
}

std::optional<px::api::CustDomain> choose_mask(const gw::TxtGatewayConfig& txt,
                                               const gw::GatewaySiteConfig& site) {
  // Entries from TXT records take precedence: if there is even one, the mask in the site
  // configuration is not looked at. A single entry is used without a speed test.
  if (!txt.cust_domains.empty()) {
    std::vector<px::api::CustDomain> entries(txt.cust_domains.begin(), txt.cust_domains.end());
    const std::size_t pick = entries.size() == 1 ? 0 : fastest_domain(entries, site.api_path);
    PX_INFO(kGatewayDiscoveryLog, "[Gateway TXT] Using domain mask from TXT records");
    return entries[pick];
  }
  // No mask is the result when the site sends no mask block, sends it switched off, or lists no
  // domains. Past this point entries cannot be empty, which the indexing below relies on.
  if (!site.cust_domain || !site.cust_domain->status || site.cust_domain->domains.empty()) {
    return std::nullopt;
  }
  std::vector<px::api::CustDomain> entries;
  for (const gw::GatewayCustDomainItem& item : site.cust_domain->domains) {
    // The items carry no status or not-safe flag of their own. The status is true because the
    // block's own was tested above, and open_not_safe is shared by every entry.
    entries.push_back({true, item.ip_domain, item.domain, site.cust_domain->open_not_safe});
  }
  const std::size_t pick = entries.size() == 1 ? 0 : fastest_domain(entries, site.api_path);
  return entries[pick];
}

// Replaces whatever mask was set before. Both the empty choice and a rejected setting end in
// clear_domain_mask(), so a mask from an earlier run does not stay in force beside the new
// gateway.
void apply_mask(const std::optional<px::api::CustDomain>& mask) {
  if (!mask) {
    PX_INFO(kGatewayDiscoveryLog, "[Gateway] No domain mask selected");
    px::api::clear_domain_mask();
    return;
  }
  PX_INFO(kGatewayDiscoveryLog,
          "[Gateway] Selected domain mask: domain={}, ip_domain={}, not_safe={}", mask->domain,
          mask->ip_domain, mask->open_not_safe);
  px::api::DomainMaskConfig settings;
  settings.ip_domain = mask->ip_domain;
  settings.domain = mask->domain;
  settings.enabled = mask->status;
  settings.not_safe = mask->open_not_safe;
  settings.target_domain = mask->domain;
  // The override is filled in just when the domain parses as a URL with a host; otherwise it keeps
  // its default, while domain and target_domain hold the full text in either case.
  if (auto url = px::parse_url(mask->domain); url && !url->host.empty()) {
    settings.host_override = url->host;
  }
  if (auto set = px::api::set_domain_mask(std::move(settings)); !set) {
    PX_WARN(kGatewayDiscoveryLog, "Failed to set domain mask config: {}", set.error().reason());
    px::api::clear_domain_mask();
  }
}

std::expected<px::api::V2bConfig, px::AppError> guest_via_gateway(const gw::GatewayClient& client,
                                                                  std::string_view api_path) {
  const std::string path = fmt::format("{}/guest/comm/config", px::api::trim_slashes(api_path));
  auto pushed = gw::gateway_push(client, "GET", {}, path);
  if (!pushed) return std::unexpected(pushed.error());
  // A refusal's body ({"message": ...}) would read as a configuration of
  // defaults; only a success carries the guest configuration.
  if (pushed->status < 200 || pushed->status > 299) {
    return std::unexpected(px::AppError::e4003(std::make_shared<const px::ErrorCause>(
        fmt::format("HTTP error: {}", gw::gateway_status_text(pushed->status)))));
  }
  if (auto bad = px::find_utf8_error(pushed->body)) {
    return std::unexpected(
        px::AppError::e5001(fmt::format("invalid UTF-8 response: {}", bad->message())));
  }
  auto doc = px::json::parse_strict(pushed->body);
  if (!doc) return std::unexpected(px::AppError::e5001(doc.error().to_string()));
  // Points into doc, so doc has to stay alive until the configuration is read. An object with a
  // "data" member is unwrapped, so {"data": {...}} and the bare inner object read alike.
  const px::api::OrderedJson* value = &*doc;
  if (doc->is_object()) {
    if (auto data = doc->find("data"); data != doc->end()) value = &*data;
  }
  auto guest = px::api::read_v2b_config(*value);
  if (!guest) return std::unexpected(px::AppError::e5001(guest.error()));
  return std::move(*guest);
}

}  // namespace

std::expected<SiteConfigReply, px::AppError> init_via_gateway() {
  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  // Quoting makes stray spaces or an empty host visible in the log.
  std::vector<std::string> quoted;
  for (const std::string& h : runtime.txt_hosts) quoted.push_back(px::debug_quoted(h));
  PX_INFO(kGatewayDiscoveryLog, "[Gateway] Using constants: txt_hosts=[{}]",
          fmt::join(quoted, ", "));
  // An id or key of nothing but whitespace counts as missing. Stopping here avoids the DNS
  // queries, since no candidate could be opened without them.
  if (px::trim_ascii(runtime.gateway_id).empty() || px::trim_ascii(runtime.gateway_key).empty()) {
    PX_ERROR(kGatewayDiscoveryLog, "Gateway config missing (uuid/key)");
    return std::unexpected(px::AppError::e3003("E_GATEWAY_CONFIG"));
  }

  // Returns a plain value, not an expected, so a failed lookup has no error to test. If both lists
  // are empty, the loop below does not run and the result is E_GATEWAY_SITE.
  const gw::TxtGatewayConfig txt = gw::fetch_gateway_txt_config(runtime.txt_hosts);
  PX_INFO(kGatewayDiscoveryLog,
          "[Gateway TXT] merged config: cust_domains={}, platform_gateway_urls={}",
          txt.cust_domains.size(), txt.platform_gateway_urls.size());

  // The order is the order of preference: masked domains first, then platform URLs, each group as
  // the TXT configuration lists it. Entries that are blank after trimming are skipped.
  std::vector<Candidate> candidates;
  for (const px::api::CustDomain& entry : txt.cust_domains) {
    std::string address(px::trim_ascii(entry.domain));
    if (!address.empty()) candidates.push_back({std::move(address), entry, "txt_domain_mask"});
  }
  for (const std::string& url : txt.platform_gateway_urls) {
    std::string address(px::trim_ascii(url));
    if (!address.empty()) {
      candidates.push_back({std::move(address), std::nullopt, "txt_platform_gateway_url"});
    }
  }

  std::optional<Accepted> accepted;
  // Strictly sequential, and the first success wins. A failing candidate is logged and skipped, so
  // a gateway that hangs can hold up the next one for as long as its timeouts allow.
  for (const Candidate& c : candidates) {
    PX_INFO(kGatewayDiscoveryLog, "[Gateway] Trying {} via {}", c.address, c.source);
    auto client = c.mask ? masked_client(c) : direct_client(c);
    if (!client) {
      if (c.mask) {
        PX_WARN(kGatewayDiscoveryLog, "[Gateway] Masked init failed for {}: {}", c.address,
                client.error().reason());
      } else {
        PX_WARN(kGatewayDiscoveryLog, "[Gateway] Init failed for {}: {}", c.address,
                client.error().reason());
      }
      continue;
    }
    auto site = gw::gateway_get_site_config(*client);
    if (!site) {
      if (site.error().source() != nullptr) {
        PX_WARN(kGatewayDiscoveryLog, "[Gateway] getSiteConfig error chain: {}",
                cause_chain(site.error()));
      }
      PX_WARN(kGatewayDiscoveryLog, "[Gateway] getSiteConfig failed for {}: {}", c.address,
              site.error().reason());
      continue;
    }
    // The client and the site are moved out of this round's locals, which is why the loop has to
    // end right after. The address is copied, as c is const.
    accepted.emplace(Accepted{c.address, std::move(*client), std::move(*site)});
    break;
  }
  if (!accepted) {
    PX_ERROR(kGatewayDiscoveryLog, "Gateway getSiteConfig failed for all candidates");
    return std::unexpected(px::AppError::e3003("E_GATEWAY_SITE"));
  }
  const gw::GatewaySiteConfig& site = accepted->site;

  // Done before the address is published, so that code picking up the new active API finds the
  // matching mask already in place.
  apply_mask(choose_mask(txt, site));

  px::api::set_active_api({accepted->address, site.api_path});
  PX_INFO(kGatewayDiscoveryLog, "[Gateway] Active gateway set: best_api={}, api_path={}",
          accepted->address, site.api_path);

  // Uses the client that was accepted above. The mask just chosen has no part in how that client
  // was built, even if it names another domain.
  auto guest = guest_via_gateway(accepted->client, site.api_path);
  if (!guest) {
    PX_ERROR(kGatewayDiscoveryLog, "Gateway V2B config failed: {}", guest.error().reason());
    // The caller gets a code for the stage that failed; the actual reason is in the log line
    // above. E_GATEWAY_CONFIG and E_GATEWAY_SITE mark the earlier stages in the same way.
    return std::unexpected(px::AppError::e3003("E_V2B_CONFIG"));
  }

  PX_INFO(kGatewayDiscoveryLog, "Gateway initialized, best_api: {}", accepted->address);
  return site_config_reply(accepted->address, site.api_path, site, *guest);
}

}  // namespace px::api::gateway
