// The domain mask: requests to the panel's API host (the target) are dialled
// to the addresses of another host name (the ip domain) while they keep the
// target's URL, Host header and TLS server name. One process-wide record at
// most; discovery sets or clears it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/api/oss.h"
#include "px/utils/app_error.h"
#include "px/utils/http.h"

namespace px::api {

struct DomainMaskConfig {
  std::string ip_domain;
  std::string domain;
  bool enabled = false;
  bool not_safe = false;
  std::string target_domain;
  std::optional<std::string> host_override;
};

// The record as stored, for readers that need its fields (the subscription
// download); none when no mask is active.
std::optional<DomainMaskConfig> current_domain_mask();

std::expected<void, px::AppError> set_domain_mask(DomainMaskConfig config);
void clear_domain_mask();

// A client with the given total timeout and user agent; with a mask active,
// the target host is pinned to the ip domain's addresses (cached 300 s).
std::expected<px::http::Client, px::AppError> resolve_to_addrs(std::chrono::nanoseconds timeout,
                                                               std::string_view user_agent);

// The masked client's lookup of a host name: the ip domain's addresses for
// the target host, the system resolver's answer for every other name.
std::expected<std::vector<std::string>, std::string> resolve_ip_domain(std::string_view name);

std::string host_of_address(std::string_view text);
std::string trim_slashes(std::string_view text);
std::string custom_domain_test_url(std::string_view domain, std::string_view api_path);
bool is_json_body(std::string_view text);
DomainMaskConfig mask_settings_from_entry(const CustDomain& entry, bool not_safe);

// The operating system's resolver: IP literals in its order (port 0).
std::expected<std::vector<std::string>, std::string> system_resolve(std::string_view host);

// Tests move the address cache's clock forward.
void advance_domain_mask_clock_for_testing(std::chrono::seconds by);

}  // namespace px::api
