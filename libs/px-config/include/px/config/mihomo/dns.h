// The proxy core's "dns" section: its record, the program's built-in resolver
// lists and filters, and the user-editable override file dns_config.yaml in
// the application data directory.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "px/config/yaml/node.h"
#include "px/utils/app_error.h"
#include "px/utils/paths.h"

namespace px::config::mihomo {

struct FallbackFilter {
  std::optional<bool> geoip;
  std::optional<std::string> geoip_code;
  std::optional<std::vector<std::string>> ipcidr;
  std::optional<std::vector<std::string>> domain;
  bool operator==(const FallbackFilter&) const = default;
};

struct DnsConfig {
  bool enable = false;
  std::optional<std::string> listen;
  std::optional<bool> ipv6;
  std::optional<std::string> enhanced_mode;
  std::optional<std::string> fake_ip_range;
  std::optional<std::vector<std::string>> default_nameserver;
  std::optional<std::vector<std::string>> nameserver;
  std::optional<std::vector<std::string>> fallback;
  std::optional<std::vector<std::string>> fake_ip_filter;
  std::optional<FallbackFilter> fallback_filter;
  bool operator==(const DnsConfig&) const = default;
};

// The content of dns_config.yaml. Configuration generation uses only "dns".
struct DnsOverrideConfig {
  std::optional<DnsConfig> dns;
  std::optional<std::map<std::string, std::string>> hosts;
  bool operator==(const DnsOverrideConfig&) const = default;
};

using TextList = std::span<const std::string_view>;

// AliDNS, DNSPod, Google Public DNS.
inline constexpr std::array<std::string_view, 3> kDefaultNameservers = {"223.5.5.5", "119.29.29.29",
                                                                        "8.8.8.8"};
// DNSPod, AliDNS, Qihoo 360.
inline constexpr std::array<std::string_view, 3> kMainlandDohServers = {
    "https://doh.pub/dns-query", "https://dns.alidns.com/dns-query",
    "https://doh.360.cn/dns-query"};
// Cloudflare by address, Google Public DNS, Cloudflare by name.
inline constexpr std::array<std::string_view, 3> kGlobalDohServers = {
    "https://1.1.1.1/dns-query", "https://dns.google/dns-query",
    "https://cloudflare-dns.com/dns-query"};
// Names that must resolve to real addresses: local names, login and STUN
// hosts, time servers and the connectivity probes of the operating systems.
inline constexpr std::array<std::string_view, 18> kFakeIpFilter = {
    "*.lan",
    "*.local",
    "*.localhost",
    "*.localdomain",
    "localhost.ptlogin2.qq.com",
    "+.stun.*.*",
    "+.stun.*.*.*",
    "+.stun.*.*.*.*",
    "+.stun.*.*.*.*.*",
    "lens.l.google.com",
    "stun.l.google.com",
    "time.windows.com",
    "time.apple.com",
    "time.asia.apple.com",
    "ntp.*.com",
    "*.msftncsi.com",
    "*.msftconnecttest.com",
    "*.ipv6.microsoft.com",
};
inline constexpr std::array<std::string_view, 1> kFallbackFilterIpcidr = {"240.0.0.0/4"};
inline constexpr std::array<std::string_view, 5> kFallbackFilterDomains = {
    "+.google.com", "+.facebook.com", "+.youtube.com", "+.twitter.com", "+.github.com"};
// What TUN mode adds to the fake-IP filter (entries already there are kept once).
inline constexpr std::array<std::string_view, 7> kTunFakeIpFilterExtra = {
    "*.msftconnecttest.com", "*.msftncsi.com", "time.*.com", "time.*.gov",
    "time.*.edu.cn",         "time1.*.com",    "ntp.*.com"};
// Plain resolvers for the proxy servers' own names: Google, Cloudflare,
// AliDNS, DNSPod.
inline constexpr std::array<std::string_view, 4> kProxyServerNameservers = {
    "8.8.8.8", "1.1.1.1", "223.5.5.5", "119.29.29.29"};

inline constexpr std::string_view kDnsConfigFileName = "dns_config.yaml";
inline constexpr std::string_view kDnsListenLoopback = "127.0.0.1:1053";
inline constexpr std::string_view kDnsListenAll = "0.0.0.0:1053";
inline constexpr std::string_view kFakeIpRange = "198.18.0.1/16";
// The override file is the user's to edit; larger files are refused.
inline constexpr std::size_t kMaxDnsConfigBytes = std::size_t{1} << 20;

std::vector<std::string> to_strings(TextList list);

// The built-in section: fake-ip mode with the lists above. Its listener is
// on loopback unless LAN access is allowed.
DnsConfig default_dns_config(bool allow_lan = false);

// The listen address confined to loopback, its port kept (1053 when the
// text has no usable port).
std::string loopback_listen(std::string_view listen);

yaml::Node to_yaml(const FallbackFilter& filter);
yaml::Node to_yaml(const DnsConfig& dns);

// The data directory joined with dns_config.yaml, or the provider's error.
PathResult dns_config_file();

// The default text of the override file.
std::string write_dns_override_yaml();

// Reads the override text: unknown keys are ignored, optional keys may be
// missing or null, a "dns" section without "enable" is refused. The error
// text names the faulty key and its place.
std::expected<DnsOverrideConfig, std::string> parse_dns_override(std::string_view text);

// Writes the default override file (mode 0600) when none exists.
std::expected<void, AppError> ensure_dns_override_file();
// The override, or none when the file does not exist.
std::expected<std::optional<DnsOverrideConfig>, AppError> load_dns_override();

}  // namespace px::config::mihomo
