/*
 * Directs requests for one target host to the addresses of another name, the ip domain, while
 * their URLs stay as they are. set() stores the settings in a single record, which client() and
 * resolve() read: client() builds an HTTP client with the target pinned to those addresses, and
 * resolve() answers the lookups that the pin does not cover. Both share the record's address list,
 * good for 300 seconds, under mutex_. The ip domain is looked up with the lock released, so the
 * record is checked again before and after it.
 */
#include "px/api/domain_mask.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "os/addresses.h"
#include "px/api/gateway/dns.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "px/utils/strict_json.h"
#include "px/utils/url.h"

namespace px::api {
namespace {

constexpr std::string_view kDomainMaskLog = "px_api::domain_mask";
constexpr auto kAddrCacheTtl = std::chrono::seconds(300);

// The port is cut first so that trailing dots come to the end: "Example.COM.:443" becomes
// "Example.COM.", then "Example.COM", then "example.com".
std::string normalise_host(std::string_view name) {
  std::string out(name.substr(0, name.find(':')));
  while (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Refuses control characters except tab, and DEL; a line break would end the header early. The
// cast matters where char is signed: a byte such as 0xE4 would be negative and fail the test
// against 0x20.
bool valid_header_value(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

px::AppError mask_request_failed(std::string text) {
  return px::AppError::e4003(std::make_shared<const px::ErrorCause>(std::move(text)));
}

}  // namespace

DomainMask::DomainMask(Clock clock) : clock_(std::move(clock)) {}

// An empty list is never fresh, whatever its time, so it leads to a new lookup. An age of exactly
// 300 s still passes.
bool DomainMask::fresh(const Record& r) const {
  return !r.addrs.empty() && r.resolved_at && clock_() - *r.resolved_at <= kAddrCacheTtl;
}

void DomainMask::store_resolution(std::vector<std::string> addrs) {
  std::unique_lock lock(mutex_);
  // The mask may have been cleared during the lookup; the addresses are then dropped, and storing
  // them does not bring the mask back.
  if (!record_) return;
  record_->addrs = std::move(addrs);
  record_->resolved_at = clock_();
}

DomainMask& domain_mask() {
  static DomainMask* const mask =
      new DomainMask();  // never freed: readers may outlive static destruction
  return *mask;
}

std::optional<DomainMaskConfig> current_domain_mask() {
  return domain_mask().current();
}

std::expected<void, px::AppError> set_domain_mask(DomainMaskConfig config) {
  return domain_mask().set(std::move(config));
}

void clear_domain_mask() {
  domain_mask().clear();
}

std::expected<px::http::Client, px::AppError> resolve_to_addrs(std::chrono::nanoseconds timeout,
                                                               std::string_view user_agent) {
  return domain_mask().client(timeout, user_agent);
}

std::expected<std::vector<std::string>, std::string> resolve_ip_domain(std::string_view name) {
  return domain_mask().resolve(name);
}

// Asks the operating system alone, without the mask, so resolve() can fall back on it without
// calling itself.
std::expected<std::vector<std::string>, std::string> system_resolve(std::string_view host) {
  auto found = os::resolve_host(std::string(host));
  if (!found) return std::unexpected(std::move(found.error().text));
  return std::move(*found);
}

// A URL with a host gives that host; other text is cut at its first colon and put in lower case.
std::string host_of_address(std::string_view text) {
  if (auto url = px::parse_url(text); url && !url->host.empty()) return url->host;
  return px::ascii_lower(text.substr(0, text.find(':')));
}

std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return std::string(text);
}

// Outer slashes of api_path are dropped and the inner ones kept, so "/api/v1/" gives
// "/api/v1/guest/comm/config" after the domain with no doubled slash.
std::string custom_domain_test_url(std::string_view domain, std::string_view api_path) {
  return fmt::format("{}/{}/guest/comm/config", trim_end_slashes(domain), trim_slashes(api_path));
}

bool is_json_body(std::string_view text) { return px::json::parse_strict(text).has_value(); }

// target_domain and host_override are left at their defaults; the caller fills in target_domain,
// since set() accepts only an http or https URL there.
DomainMaskConfig mask_settings_from_entry(const CustDomain& entry, bool not_safe) {
  DomainMaskConfig out;
  out.ip_domain = entry.ip_domain;
  out.domain = entry.domain;
  out.enabled = true;
  out.not_safe = not_safe;
  return out;
}

std::optional<DomainMaskConfig> DomainMask::current() const {
  std::shared_lock lock(mutex_);
  if (!record_) return std::nullopt;
  return record_->config;
}

// A disabled config removes the record before anything else is checked, so its other fields may
// hold anything. A config that fails a check leaves the earlier mask in force, because the record
// is replaced only at the end.
std::expected<void, px::AppError> DomainMask::set(DomainMaskConfig config) {
  if (!config.enabled) {
    PX_INFO(kDomainMaskLog, "[DomainMask] Disabling domain masking");
    std::unique_lock lock(mutex_);
    record_.reset();
    return {};
  }
  if (px::trim_ascii(config.domain).empty() || px::trim_ascii(config.ip_domain).empty()) {
    return std::unexpected(px::AppError::e5001("Invalid cust_domain: empty domain/ip_domain"));
  }
  auto target = px::parse_url(config.target_domain);
  if (!target || (target->scheme != "http" && target->scheme != "https") || target->host.empty()) {
    return std::unexpected(px::AppError::e5001("Invalid target_domain: must be http/https"));
  }
  // An override of blanks alone counts as none, so client() does not send an empty Host.
  if (config.host_override) {
    std::string trimmed(px::trim_ascii(*config.host_override));
    if (trimmed.empty()) {
      config.host_override.reset();
    } else {
      config.host_override = std::move(trimmed);
    }
  }
  PX_INFO(kDomainMaskLog,
          "[DomainMask] Enabling domain masking: target_domain={}, ip_domain={}, not_safe={}, "
          "host_override={}",
          config.target_domain, config.ip_domain, config.not_safe,
          config.host_override ? *config.host_override : std::string("-"));
  std::unique_lock lock(mutex_);
  // Starts without addresses, so the next use looks the ip domain up and nothing carries over from
  // the former mask.
  record_ = Record{std::move(config), {}, std::nullopt};
  return {};
}

void DomainMask::clear() {
  PX_INFO(kDomainMaskLog, "[DomainMask] Clearing domain masking config");
  std::unique_lock lock(mutex_);
  record_.reset();
}

std::expected<px::http::Client, px::AppError> DomainMask::client(std::chrono::nanoseconds timeout,
                                                                 std::string_view user_agent) {
  px::http::ClientOptions options;
  // The cast drops fractions of a millisecond: 1,500,000 ns becomes 1 ms, and anything below
  // 1,000,000 ns becomes 0.
  options.request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  options.connect_timeout = api_runtime().connect_timeout;
  options.user_agent = std::string(user_agent);
  options.extra_ca_file = api_runtime().extra_ca_file;
  // A copy, so that the settings can be read below without the lock while another thread replaces
  // the record.
  std::optional<Record> record;
  {
    std::shared_lock lock(mutex_);
    record = record_;
  }
  // Without a mask the client keeps an HTTP client's default proxy
  // behaviour; a masked one dials the ip domain itself, through no proxy.
  options.proxy_from_environment = !(record && record->config.enabled);
  if (record && record->config.enabled) {
    const DomainMaskConfig& mask = record->config;
    const std::string target_host = host_of_address(mask.target_domain);
    std::vector<std::string> addrs;
    if (fresh(*record)) {
      addrs = record->addrs;
      PX_DEBUG(kDomainMaskLog,
               "[DomainMask] resolve_to_addrs (cached): target_host={}, addrs_count={}",
               target_host, addrs.size());
    } else {
      std::string ip_host;
      {
        // Looks at the live record again, since after the copy was made another thread may have
        // cleared the mask or stored addresses. In the second case addrs is filled here and the
        // lookup below is skipped.
        std::unique_lock lock(mutex_);
        if (!record_) {
          return std::unexpected(mask_request_failed("domain mask runtime not initialized"));
        }
        if (fresh(*record_)) {
          addrs = record_->addrs;
        } else {
          ip_host = host_of_address(record_->config.ip_domain);
        }
      }
      if (addrs.empty()) {
        // Unlike resolve(), this goes through the gateway's direct DNS and has no fallback: a
        // failed or empty answer means no client.
        auto resolved = gateway::dns_direct_resolve(ip_host);
        if (!resolved) return std::unexpected(resolved.error());
        if (resolved->empty()) {
          return std::unexpected(mask_request_failed("ip_domain resolved to empty addrs"));
        }
        std::vector<std::string> shown;
        for (const gateway::SocketAddress& a : *resolved) {
          // Only the address is kept, because the port comes from each request; the full form is
          // for the log.
          addrs.push_back(a.ip);
          shown.push_back(a.to_string());
        }
        PX_INFO(kDomainMaskLog,
                "[DomainMask] resolve_to_addrs: target_host={}, ip_domain={}, addrs=[{}]",
                target_host, mask.ip_domain, fmt::join(shown, ", "));
        // Passed as a copy, since addrs itself is moved into pinned_hosts below.
        store_resolution(addrs);
      }
    }
    // The target is dialled at these addresses on any port a request names;
    // the request keeps its URL, so Host and the TLS name stay the target's.
    // Every other name, the target's in another spelling included, goes to
    // the mask's resolver, which asks the record at each lookup.
    options.pinned_hosts.emplace_back(target_host, std::move(addrs));
    // The client keeps this pointer, so the DomainMask must outlive it; the one from domain_mask()
    // is never freed.
    options.resolver = [this](std::string_view name) { return resolve(name); };
    if (mask.host_override) {
      PX_DEBUG(kDomainMaskLog, "[DomainMask] Host override enabled, force http1_only");
      // HTTP/2 names the host in its :authority field, so a Host header of our own needs HTTP/1.1.
      options.http1_only = true;
      if (valid_header_value(*mask.host_override)) {
        options.default_headers.emplace_back("Host", *mask.host_override);
      }
    }
  }
  // Turns an exception from the client's constructor into an error value, so callers have one kind
  // of failure to handle.
  try {
    return px::http::Client(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(mask_request_failed(e.what()));
  }
}

// Names other than the target go to the system. For the target a failed or empty ip domain lookup
// falls back to the system's answer for the name asked, so an error comes back only when that
// fails too.
std::expected<std::vector<std::string>, std::string> DomainMask::resolve(std::string_view name) {
  const std::string wanted = normalise_host(name);
  std::string ip_host;
  {
    std::shared_lock lock(mutex_);
    const auto& r = record_;
    // Both sides are normalised, so "Panel.example.:443" matches a target host "panel.example".
    if (!r || !r->config.enabled || normalise_host(host_of_address(r->config.target_domain)) != wanted) {
      // A system lookup can block for long, and holding the lock would stall set() and clear().
      lock.unlock();
      return system_resolve(std::string(name.substr(0, name.find(':'))));
    }
    if (fresh(*r)) {
      PX_DEBUG(kDomainMaskLog, "[DomainMask] Using cached IPs for {}: {} addrs", wanted,
               r->addrs.size());
      return r->addrs;
    }
  }
  {
    // The lock was given up in between, so another thread may have stored addresses by now; a
    // second look saves the lookup.
    std::unique_lock lock(mutex_);
    const auto& r = record_;
    if (!r) return system_resolve(std::string(name.substr(0, name.find(':'))));
    if (fresh(*r)) return r->addrs;
    ip_host = host_of_address(r->config.ip_domain);
  }
  PX_DEBUG(kDomainMaskLog, "[DomainMask] Resolving ip_domain: {}", ip_host);
  auto resolved = system_resolve(ip_host);
  const std::string asked(name.substr(0, name.find(':')));
  // The fallback's addresses are not stored, so the next lookup tries the ip domain again.
  if (!resolved) {
    PX_WARN(kDomainMaskLog,
            "[DomainMask] Failed to resolve ip_domain {}: {}, fallback to system DNS", ip_host,
            resolved.error());
    return system_resolve(asked);
  }
  if (resolved->empty()) {
    PX_WARN(kDomainMaskLog, "[DomainMask] ip_domain resolved to 0 addrs, fallback to system DNS");
    return system_resolve(asked);
  }
  PX_INFO(kDomainMaskLog, "[DomainMask] Resolved ip_domain {} to {} addrs", ip_host,
          resolved->size());
  store_resolution(*resolved);
  return resolved;
}

}  // namespace px::api
