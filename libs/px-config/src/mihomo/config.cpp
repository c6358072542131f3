/*
 * Builds the proxy core's configuration from the user settings and turns it into the text of a
 * YAML file. generate_default_config settles the two ports first, then fills a MihomoConfig and
 * layers its DNS section: built-in values, the TUN requirements, the override file, the TUN
 * requirements again, and last the loopback limit. The to_yaml overloads turn that record and its
 * nested ones into a Node tree, which config_file_text emits below a comment header and
 * save_config_file writes to disk. Apart from the log, the functions share no state, so a config
 * can be changed between generating and saving it.
 */
#include "px/config/mihomo/config.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "yaml_fields.h"

namespace px::config::mihomo {
namespace {

constexpr std::string_view kConfigLog = "px_core::config::mihomo";

using detail::put;
using detail::put_list;
using detail::put_text;
using detail::put_uint;
using yaml::Node;

// The configured port when it is free and not taken by this configuration,
// else the first free one from it upwards, else the configured one.
std::uint16_t choose_port(std::uint16_t wanted, const std::vector<std::uint16_t>& taken,
                          const PortProbe& probe) {
  // The probe alone is not enough, because a port chosen for this configuration is not bound yet
  // and still tests free. With both ports set to 7890, the mixed port gets 7890; the controller
  // then finds it in taken, and the search from 7890 skips it and gives 7891 if that is free.
  if (probe(wanted) && !port_in_list(wanted, taken)) return wanted;
  PX_WARN(kConfigLog, "Port {} is occupied, searching for alternative...", wanted);
  return find_available_port(wanted, taken, probe).value_or(wanted);
}

// Called only when TUN is enabled in the settings, hence the fixed enable. The device name and
// strict routing are fixed too: the user's interface_name and strict_route are not read here.
TunConfig default_tun(const settings::TunSettings& s) {
  TunConfig tun;
  tun.enable = true;
  // The system stack needs privileges the core may lack; gvisor does not.
  tun.stack = s.stack == "system" ? "gvisor" : s.stack;
  tun.device = std::string(kTunDevice);
  tun.auto_route = s.auto_route;
  tun.strict_route = true;
  tun.auto_detect_interface = s.auto_detect_interface;
  tun.dns_hijack = s.dns_hijack;
  tun.mtu = s.mtu;
  return tun;
}

}  // namespace

Node to_yaml(const TunConfig& tun) {
  Node m = Node::mapping();
  put(m, "enable", Node::boolean(tun.enable));
  put(m, "stack", Node::text(tun.stack));
  put_text(m, "device", tun.device);
  put(m, "auto-route", Node::boolean(tun.auto_route));
  put(m, "strict-route", Node::boolean(tun.strict_route));
  put(m, "auto-detect-interface", Node::boolean(tun.auto_detect_interface));
  put(m, "dns-hijack", detail::text_list(tun.dns_hijack));
  put_uint(m, "mtu", tun.mtu);
  return m;
}

Node to_yaml(const ProxyGroupConfig& group) {
  Node m = Node::mapping();
  put(m, "name", Node::text(group.name));
  put(m, "type", Node::text(group.type));
  put_list(m, "proxies", group.proxies);
  put_text(m, "url", group.url);
  put_uint(m, "interval", group.interval);
  put_uint(m, "tolerance", group.tolerance);
  put_list(m, "use", group.use);
  put_text(m, "icon", group.icon);
  return m;
}

Node to_yaml(const RuleProviderConfig& provider) {
  Node m = Node::mapping();
  put(m, "type", Node::text(provider.type));
  put(m, "behavior", Node::text(provider.behavior));
  put_text(m, "url", provider.url);
  put_text(m, "path", provider.path);
  put_uint(m, "interval", provider.interval);
  return m;
}

Node to_yaml(const HealthCheckConfig& check) {
  Node m = Node::mapping();
  put(m, "enable", Node::boolean(check.enable));
  put(m, "url", Node::text(check.url));
  put(m, "interval", Node::unsigned_integer(check.interval));
  return m;
}

Node to_yaml(const ProxyProviderConfig& provider) {
  Node m = Node::mapping();
  put(m, "type", Node::text(provider.type));
  put_text(m, "url", provider.url);
  put_text(m, "path", provider.path);
  put_uint(m, "interval", provider.interval);
  // The key is left out altogether when the provider has no health check, rather than put with an
  // empty value.
  if (provider.health_check) put(m, "health-check", to_yaml(*provider.health_check));
  return m;
}

Node to_yaml(const MihomoConfig& config) {
  Node m = Node::mapping();
  // Fifteen is the number of keys put below when every optional section is present, so the entries
  // are not moved while the tree grows. A new key here should raise it; forgetting to costs only a
  // reallocation.
  m.entries().reserve(15);
  put(m, "mixed-port", Node::unsigned_integer(config.mixed_port));
  put(m, "allow-lan", Node::boolean(config.allow_lan));
  put(m, "ipv6", Node::boolean(config.ipv6));
  put(m, "unified-delay", Node::boolean(config.unified_delay));
  put(m, "mode", Node::text(config.mode));
  put(m, "log-level", Node::text(config.log_level));
  put(m, "external-controller", Node::text(config.external_controller));
  put_text(m, "secret", config.secret);
  if (config.tun) put(m, "tun", to_yaml(*config.tun));
  if (config.dns) put(m, "dns", to_yaml(*config.dns));
  if (config.proxies) {
    Node seq = Node::sequence();
    // Proxies are already YAML nodes, so they are copied as they stand, with whatever fields they
    // carry, while groups and providers are rebuilt from their records.
    seq.items() = *config.proxies;
    put(m, "proxies", std::move(seq));
  }
  if (config.proxy_groups) {
    Node seq = Node::sequence();
    for (const auto& group : *config.proxy_groups) seq.push_back(to_yaml(group));
    put(m, "proxy-groups", std::move(seq));
  }
  put_list(m, "rules", config.rules);
  if (config.rule_providers) {
    Node providers = Node::mapping();
    for (const auto& [name, provider] : *config.rule_providers) {
      put(providers, name, to_yaml(provider));
    }
    put(m, "rule-providers", std::move(providers));
  }
  if (config.proxy_providers) {
    Node providers = Node::mapping();
    for (const auto& [name, provider] : *config.proxy_providers) {
      put(providers, name, to_yaml(provider));
    }
    put(m, "proxy-providers", std::move(providers));
  }
  return m;
}

// Maps the settings' level names to the core's. The comparison ignores ASCII case and needs equal
// lengths: "WARN" becomes "warning", while "warning" itself matches neither name and is returned
// unchanged, as is any other level in its own spelling.
std::string core_log_level(std::string_view level) {
  const auto is = [level](std::string_view name) {
    return std::equal(level.begin(), level.end(), name.begin(), name.end(), [](char a, char b) {
      // Only the level's letters are lowered, so the names passed to is must be in lower case.
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
  };
  if (is("warn")) return "warning";
  if (is("trace")) return "debug";
  return std::string(level);
}

// Forces on the DNS section what TUN needs and keeps the rest of it. Running it twice gives the
// same result as once, which generate_default_config relies on.
void apply_tun_dns_config(MihomoConfig& config, bool ipv6) {
  if (!config.dns) config.dns = default_dns_config();
  DnsConfig& dns = *config.dns;
  dns.enable = true;
  dns.ipv6 = ipv6;
  // Every mode except redir-host is turned into fake-ip, whatever the override file gave.
  if (dns.enhanced_mode != "redir-host") dns.enhanced_mode = "fake-ip";
  if (!dns.fake_ip_range) dns.fake_ip_range = std::string(kFakeIpRange);
  // A filter list that is absent stays absent; an existing one keeps its entries and order, and
  // gains only the extras it lacks.
  if (dns.fake_ip_filter) {
    auto& filter = *dns.fake_ip_filter;
    for (const std::string_view extra : kTunFakeIpFilterExtra) {
      if (std::find(filter.begin(), filter.end(), extra) == filter.end()) {
        filter.emplace_back(extra);
      }
    }
  }
  PX_DEBUG(kConfigLog, "Applied TUN DNS configuration (fake-ip mode, ipv6={})", ipv6);
}

MihomoConfig generate_default_config(const settings::UserSettings& settings, std::string secret) {
  return generate_default_config(settings, std::move(secret), is_port_available);
}

MihomoConfig generate_default_config(const settings::UserSettings& settings, std::string secret,
                                     const PortProbe& probe) {
  const settings::ProxySettings& proxy = settings.proxy;
  std::vector<std::uint16_t> taken;
  // The mixed port is chosen first and so has priority: when both settings name the same port, it
  // is the controller that moves.
  const std::uint16_t mixed = choose_port(proxy.mixed_port, taken, probe);
  taken.push_back(mixed);
  const std::uint16_t controller = choose_port(proxy.controller_port, taken, probe);
  if (mixed != proxy.mixed_port)
    PX_INFO(kConfigLog, "Mixed port changed: {} -> {}", proxy.mixed_port, mixed);
  if (controller != proxy.controller_port) {
    PX_INFO(kConfigLog, "Controller port changed: {} -> {}", proxy.controller_port, controller);
  }

  MihomoConfig config;
  config.mixed_port = mixed;
  config.allow_lan = proxy.allow_lan;
  config.ipv6 = proxy.ipv6;
  config.unified_delay = true;
  config.mode = proxy.mode;
  config.log_level = core_log_level(settings.general.log_level);
  // The address carries the port actually chosen, which may differ from the setting, so code that
  // contacts the core should take the port from here.
  config.external_controller = fmt::format("{}:{}", kControllerHost, controller);
  config.secret = std::move(secret);
  if (settings.tun.enable) config.tun = default_tun(settings.tun);
  config.dns = default_dns_config(proxy.allow_lan);
  // The single rule sends all traffic out directly, as this function sets no proxies or groups
  // that a rule could name.
  config.rules = std::vector<std::string>{"MATCH,DIRECT"};
  if (settings.tun.enable) apply_tun_dns_config(config, proxy.ipv6);

  // The override file is optional comfort: failures leave the built-in section.
  (void)ensure_dns_override_file();
  // Three things must hold: the load succeeded, it gave a result, and that result has a DNS
  // section. The section then replaces the built-in one whole; the two are not merged key by key.
  if (auto loaded = load_dns_override(); loaded && *loaded && (*loaded)->dns) {
    config.dns = std::move(*(*loaded)->dns);
    PX_INFO(kConfigLog, "Applied DNS override configuration");
  }
  // The override may have dropped what the first call set, so the TUN requirements are applied
  // again and win over the file.
  if (settings.tun.enable) apply_tun_dns_config(config, proxy.ipv6);
  // Without LAN access the DNS listener stays on loopback, whatever the
  // override file says.
  if (!proxy.allow_lan && config.dns->listen) {
    config.dns->listen = loopback_listen(*config.dns->listen);
  }
  return config;
}

std::string format_generated_at(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  // The format gives 19 characters for a four-digit year, well inside the buffer. strftime returns
  // 0 when the text does not fit, which would make the result empty.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// The time comes in as text, so the result depends on the arguments alone. The header lines are
// YAML comments, which a reader of the file skips.
std::string config_file_text(const MihomoConfig& config, std::string_view generated_at) {
  return fmt::format("# Pexora Mihomo Configuration\n# Generated at: {}\n\n{}", generated_at,
                     yaml::emit(to_yaml(config)));
}

std::expected<void, AppError> save_config_file(const MihomoConfig& config,
                                               const std::filesystem::path& path) {
  // A bare file name has no parent and is written to the current directory, so there is nothing to
  // create.
  if (path.has_parent_path()) {
    if (auto made = ensure_private_dir(path.parent_path()); !made) {
      return std::unexpected(AppError::e3003(
          fmt::format("Failed to create config directory: {}", made.error().message())));
    }
  }
  const std::string text =
      config_file_text(config, format_generated_at(std::chrono::system_clock::now()));
  // Mode 0600 limits the file to its owner, since it holds the controller secret.
  if (auto written = write_file_atomic(path, text, 0600); !written) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to write config file: {}", written.error().message())));
  }
  PX_INFO(kConfigLog, "Mihomo config saved to {}", debug_quoted(path.string()));
  return {};
}

}  // namespace px::config::mihomo
