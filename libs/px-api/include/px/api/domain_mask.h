// The domain mask: requests to the panel's API host (the target) are dialled
// to the addresses of another host name (the ip domain) while they keep the
// target's URL, Host header and TLS server name. One record at most per mask;
// the program keeps one mask, which discovery sets or clears.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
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

// The record and the ip domain's addresses, their ages read from the clock it
// is given.
class DomainMask {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DomainMask(Clock clock = std::chrono::steady_clock::now);
  DomainMask(const DomainMask&) = delete;
  DomainMask& operator=(const DomainMask&) = delete;

  // The record as stored, for readers that need its fields (the
  // subscription download); none when no mask is active.
  std::optional<DomainMaskConfig> current() const;

  std::expected<void, px::AppError> set(DomainMaskConfig config);
  void clear();

  // A client with the given total timeout and user agent; with a mask
  // active, the target host is pinned to the ip domain's addresses (cached
  // 300 s). A masked client asks this mask, which must outlive it.
  std::expected<px::http::Client, px::AppError> client(std::chrono::nanoseconds timeout,
                                                       std::string_view user_agent);

  // The masked client's lookup of a host name: the ip domain's addresses for
  // the target host, the system resolver's answer for every other name.
  std::expected<std::vector<std::string>, std::string> resolve(std::string_view name);

 private:
  struct Record {
    DomainMaskConfig config;
    std::vector<std::string> addrs;
    std::optional<std::chrono::steady_clock::time_point> resolved_at;
  };
  bool fresh(const Record& r) const;
  void store_resolution(std::vector<std::string> addrs);

  const Clock clock_;
  mutable std::shared_mutex mutex_;
  std::optional<Record> record_;
};

// The program's mask, and its operations.
DomainMask& domain_mask();
std::optional<DomainMaskConfig> current_domain_mask();
std::expected<void, px::AppError> set_domain_mask(DomainMaskConfig config);
void clear_domain_mask();
std::expected<px::http::Client, px::AppError> resolve_to_addrs(std::chrono::nanoseconds timeout,
                                                               std::string_view user_agent);
std::expected<std::vector<std::string>, std::string> resolve_ip_domain(std::string_view name);

std::string host_of_address(std::string_view text);
std::string trim_slashes(std::string_view text);
std::string custom_domain_test_url(std::string_view domain, std::string_view api_path);
bool is_json_body(std::string_view text);
DomainMaskConfig mask_settings_from_entry(const CustDomain& entry, bool not_safe);

// The operating system's resolver: IP literals in its order (port 0).
std::expected<std::vector<std::string>, std::string> system_resolve(std::string_view host);

}  // namespace px::api
