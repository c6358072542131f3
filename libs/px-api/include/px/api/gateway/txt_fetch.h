// The gateway configuration of the discovery host names: from a 300-second
// cache in the metadata store, else from a race of TXT lookups at every
// public resolver, host after host, until one yields something usable.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "px/api/gateway/dns.h"
#include "px/api/gateway/txt_config.h"

namespace px::api::gateway {

inline constexpr std::int64_t kTxtCacheTtlSeconds = 300;

// Never fails: an empty configuration when nothing usable was found.
TxtGatewayConfig fetch_gateway_txt_config(std::span<const std::string> hosts);
TxtGatewayConfig fetch_gateway_txt_config(std::span<const std::string> hosts,
                                          const DnsSettings& settings);

std::optional<TxtGatewayConfig> load_txt_config_cache();
void save_txt_config_cache(const TxtGatewayConfig& config);

// One host at all resolvers at once; the first non-empty answer wins.
TxtGatewayConfig race_txt_lookup(std::string_view host, const DnsSettings& settings);

}  // namespace px::api::gateway
