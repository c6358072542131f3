// The record of one proxy-core configuration file, its YAML form, and the
// default configuration config.yaml built from the user settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px/config/mihomo/dns.h"
#include "px/config/mihomo/ports.h"
#include "px/config/settings/settings.h"
#include "px/config/yaml/node.h"
#include "px/utils/app_error.h"

namespace px::config::mihomo {

struct TunConfig {
  bool enable = false;
  std::string stack;
  std::optional<std::string> device;
  bool auto_route = false;
  bool strict_route = false;
  bool auto_detect_interface = false;
  std::vector<std::string> dns_hijack;
  std::optional<std::uint32_t> mtu;
  bool operator==(const TunConfig&) const = default;
};

struct ProxyGroupConfig {
  std::string name;
  std::string type;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::string> url;
  std::optional<std::uint32_t> interval;
  std::optional<std::uint32_t> tolerance;
  std::optional<std::vector<std::string>> use;
  std::optional<std::string> icon;
  bool operator==(const ProxyGroupConfig&) const = default;
};

struct RuleProviderConfig {
  std::string type;
  std::string behavior;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint32_t> interval;
  bool operator==(const RuleProviderConfig&) const = default;
};

struct HealthCheckConfig {
  bool enable = false;
  std::string url;
  std::uint32_t interval = 0;
  bool operator==(const HealthCheckConfig&) const = default;
};

struct ProxyProviderConfig {
  std::string type;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint32_t> interval;
  std::optional<HealthCheckConfig> health_check;
  bool operator==(const ProxyProviderConfig&) const = default;
};

struct MihomoConfig {
  std::uint16_t mixed_port = 7890;
  bool allow_lan = false;
  bool ipv6 = true;
  bool unified_delay = true;
  std::string mode = "rule";
  std::string log_level = "info";
  std::string external_controller = "127.0.0.1:9090";
  std::optional<std::string> secret;
  std::optional<TunConfig> tun;
  std::optional<DnsConfig> dns;
  std::optional<std::vector<yaml::Node>> proxies;
  std::optional<std::vector<ProxyGroupConfig>> proxy_groups;
  std::optional<std::vector<std::string>> rules;
  std::optional<std::map<std::string, RuleProviderConfig>> rule_providers;
  std::optional<std::map<std::string, ProxyProviderConfig>> proxy_providers;
  bool operator==(const MihomoConfig&) const = default;
};

inline constexpr std::string_view kDefaultConfigFileName = "config.yaml";
inline constexpr std::string_view kControllerHost = "127.0.0.1";
inline constexpr std::string_view kTunDevice = "Mihomo";

// The YAML forms, keys in the core's documented order; absent optional
// fields are left out, never written as null.
yaml::Node to_yaml(const TunConfig& tun);
yaml::Node to_yaml(const ProxyGroupConfig& group);
yaml::Node to_yaml(const RuleProviderConfig& provider);
yaml::Node to_yaml(const HealthCheckConfig& check);
yaml::Node to_yaml(const ProxyProviderConfig& provider);
yaml::Node to_yaml(const MihomoConfig& config);

// The log level as the core takes it. The settings allow "warn" and
// "trace", which the core refuses (its check fails): they become "warning"
// and "debug", in any letter case. Every other text is returned unchanged.
std::string core_log_level(std::string_view level);

// Fits the DNS section for TUN mode: enabled, ipv6 as given, fake-ip unless
// redir-host was chosen, a fake-IP range, and the TUN filter entries that the
// filter lacks (a missing filter stays missing). Adds the default section
// when there is none.
void apply_tun_dns_config(MihomoConfig& config, bool ipv6);

// The default configuration for the settings: free local ports (moved up
// from the configured ones when taken), the built-in or overriding DNS
// section, TUN when the settings turn it on, and the controller secret.
// Writes the DNS override file when it is missing. Never fails.
MihomoConfig generate_default_config(const settings::UserSettings& settings, std::string secret);
MihomoConfig generate_default_config(const settings::UserSettings& settings, std::string secret,
                                     const PortProbe& probe);

// "%Y-%m-%d %H:%M:%S" in local time.
std::string format_generated_at(std::chrono::system_clock::time_point when);
// The file's text: the two header lines, an empty line, the YAML.
std::string config_file_text(const MihomoConfig& config, std::string_view generated_at);

// Writes the file atomically with mode 0600 (it holds the controller secret),
// creating its directory (0700) when missing.
std::expected<void, AppError> save_config_file(const MihomoConfig& config,
                                               const std::filesystem::path& path);

}  // namespace px::config::mihomo
