/*
 * Carries DNS settings between YAML text, configuration structures and Node trees, and keeps a
 * default override file in the application data directory. Reading runs from load_dns_override
 * through parse_dns_override to read_dns and read_fallback_filter; the first error stops it and
 * travels up as text until load_dns_override wraps it in an AppError. Writing has two separate
 * routes: to_yaml builds a tree from a DnsConfig, while write_dns_override_yaml assembles
 * commented text by hand. That text and default_dns_config share constants for addresses and lists
 * but spell out the remaining values separately, so a changed default has to be changed in both.
 */
#include "px/config/mihomo/dns.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"
#include "yaml_fields.h"

namespace px::config::mihomo {
namespace {

constexpr std::string_view kDnsLog = "px_core::config::mihomo";

using detail::FieldReader;
using detail::put;
using yaml::Node;

std::expected<FallbackFilter, std::string> read_fallback_filter(const Node& node,
                                                                std::string path) {
  auto r = FieldReader::open(node, std::move(path), {"geoip", "geoip-code", "ipcidr", "domain"});
  if (!r) return std::unexpected(r.error());
  FallbackFilter f;
  auto geoip = r->optional_bool("geoip");
  if (!geoip) return std::unexpected(geoip.error());
  auto code = r->optional_text("geoip-code");
  if (!code) return std::unexpected(code.error());
  auto ipcidr = r->optional_list("ipcidr");
  if (!ipcidr) return std::unexpected(ipcidr.error());
  auto domain = r->optional_list("domain");
  if (!domain) return std::unexpected(domain.error());
  f.geoip = *geoip;
  f.geoip_code = std::move(*code);
  f.ipcidr = std::move(*ipcidr);
  f.domain = std::move(*domain);
  return f;
}

// Only "enable" is read as required. The path is extended for the nested filter, so that its
// reader starts from the full position in the document.
std::expected<DnsConfig, std::string> read_dns(const Node& node, std::string path) {
  auto r = FieldReader::open(
      node, std::move(path),
      {"enable", "listen", "ipv6", "enhanced-mode", "fake-ip-range", "default-nameserver",
       "nameserver", "fallback", "fake-ip-filter", "fallback-filter"});
  if (!r) return std::unexpected(r.error());
  DnsConfig dns;
  auto enable = r->required_bool("enable");
  if (!enable) return std::unexpected(enable.error());
  dns.enable = *enable;

  // Both helpers report failure as a message and success as an empty string, which gives text and
  // list fields one common type for the loop below. On failure the target field is left untouched.
  const auto text = [&](std::string_view key, std::optional<std::string>& out) {
    auto v = r->optional_text(key);
    if (v) out = std::move(*v);
    return v.has_value() ? std::string() : v.error();
  };
  const auto list = [&](std::string_view key, std::optional<std::vector<std::string>>& out) {
    auto v = r->optional_list(key);
    if (v) out = std::move(*v);
    return v.has_value() ? std::string() : v.error();
  };
  auto ipv6 = r->optional_bool("ipv6");
  if (!ipv6) return std::unexpected(ipv6.error());
  dns.ipv6 = *ipv6;
  // The braced list is built in full, left to right, before the first pass, so all seven fields
  // are read even when the first one fails. The error returned is the first in this order: with
  // both "listen" and "nameserver" malformed, the one for "listen" is reported. The loop variable
  // is a copy because list elements are const and could not be moved from.
  for (std::string err :
       {text("listen", dns.listen), text("enhanced-mode", dns.enhanced_mode),
        text("fake-ip-range", dns.fake_ip_range),
        list("default-nameserver", dns.default_nameserver), list("nameserver", dns.nameserver),
        list("fallback", dns.fallback), list("fake-ip-filter", dns.fake_ip_filter)}) {
    if (!err.empty()) return std::unexpected(std::move(err));
  }
  // Without this key the filter stays unset, and to_yaml then leaves the key out again.
  if (const Node* filter = r->get("fallback-filter")) {
    auto f = read_fallback_filter(*filter, r->path_of("fallback-filter"));
    if (!f) return std::unexpected(f.error());
    dns.fallback_filter = std::move(*f);
  }
  return dns;
}

// The indent must match the nesting of the key above: four spaces for lists directly under "dns",
// six for those under "fallback-filter". Apart from the leading "*" case items are written raw, so
// each has to be a valid plain YAML scalar, and a quoted one must not contain a single quote.
void append_list(std::string& out, std::string_view indent, TextList items) {
  for (const std::string_view item : items) {
    // Entries that start with "*" would read as aliases unquoted.
    if (item.starts_with('*')) {
      fmt::format_to(std::back_inserter(out), "{}- '{}'\n", indent, item);
    } else {
      fmt::format_to(std::back_inserter(out), "{}- {}\n", indent, item);
    }
  }
}

}  // namespace

std::vector<std::string> to_strings(TextList list) {
  return {list.begin(), list.end()};
}

// The LAN flag affects nothing but the listen address.
DnsConfig default_dns_config(bool allow_lan) {
  DnsConfig dns;
  dns.enable = true;
  dns.listen = std::string(allow_lan ? kDnsListenAll : kDnsListenLoopback);
  dns.ipv6 = true;
  dns.enhanced_mode = "fake-ip";
  dns.fake_ip_range = std::string(kFakeIpRange);
  dns.default_nameserver = to_strings(kDefaultNameservers);
  dns.nameserver = to_strings(kMainlandDohServers);
  dns.fallback = to_strings(kGlobalDohServers);
  dns.fake_ip_filter = to_strings(kFakeIpFilter);
  FallbackFilter filter;
  filter.geoip = true;
  filter.geoip_code = "CN";
  filter.ipcidr = to_strings(kFallbackFilterIpcidr);
  filter.domain = to_strings(kFallbackFilterDomains);
  dns.fallback_filter = std::move(filter);
  return dns;
}

std::string loopback_listen(std::string_view listen) {
  std::string_view port = "1053";
  if (const auto colon = listen.rfind(':'); colon != std::string_view::npos) {
    const std::string_view tail = listen.substr(colon + 1);
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), value);
    // The number is parsed only to validate it. "53x" stops before the end and "70000" overflows
    // 16 bits, so both keep the fallback port.
    if (!tail.empty() && ec == std::errc{} && end == tail.data() + tail.size()) port = tail;
  }
  return fmt::format("127.0.0.1:{}", port);
}

Node to_yaml(const FallbackFilter& filter) {
  Node m = Node::mapping();
  detail::put_bool(m, "geoip", filter.geoip);
  detail::put_text(m, "geoip-code", filter.geoip_code);
  detail::put_list(m, "ipcidr", filter.ipcidr);
  detail::put_list(m, "domain", filter.domain);
  return m;
}

Node to_yaml(const DnsConfig& dns) {
  Node m = Node::mapping();
  // Ten is the number of keys that can be put below, the filter included.
  m.entries().reserve(10);
  put(m, "enable", Node::boolean(dns.enable));
  detail::put_text(m, "listen", dns.listen);
  detail::put_bool(m, "ipv6", dns.ipv6);
  detail::put_text(m, "enhanced-mode", dns.enhanced_mode);
  detail::put_text(m, "fake-ip-range", dns.fake_ip_range);
  detail::put_list(m, "default-nameserver", dns.default_nameserver);
  detail::put_list(m, "nameserver", dns.nameserver);
  detail::put_list(m, "fallback", dns.fallback);
  detail::put_list(m, "fake-ip-filter", dns.fake_ip_filter);
  // dns_section looks this key up by name to insert "proxy-server-nameserver" ahead of it; under
  // another name that entry would land at the end.
  if (dns.fallback_filter) put(m, "fallback-filter", to_yaml(*dns.fallback_filter));
  return m;
}

PathResult dns_config_file() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / kDnsConfigFileName;
}

std::string write_dns_override_yaml() {
  // The listener is written LAN-wide; generation confines it to loopback
  // unless the settings allow LAN access.
  std::string out =
      "# Pexora DNS Override Configuration\n"
      "# 该文件用于覆写 Mihomo 的 DNS 配置\n"
      "# 当 ENABLE_DNS_OVERRIDE 启用时自动应用\n"
      "\n"
      "dns:\n"
      "  enable: true\n";
  fmt::format_to(std::back_inserter(out), "  listen: {}\n", kDnsListenAll);
  out += "  ipv6: true\n  enhanced-mode: fake-ip\n";
  fmt::format_to(std::back_inserter(out), "  fake-ip-range: {}\n", kFakeIpRange);
  out += "  fake-ip-filter:\n";
  append_list(out, "    ", kFakeIpFilter);
  out += "  default-nameserver:\n";
  append_list(out, "    ", kDefaultNameservers);
  out += "  nameserver:\n";
  append_list(out, "    ", kMainlandDohServers);
  out += "  fallback:\n";
  append_list(out, "    ", kGlobalDohServers);
  // These values repeat the ones set in default_dns_config.
  out += "  fallback-filter:\n    geoip: true\n    geoip-code: CN\n    ipcidr:\n";
  append_list(out, "      ", kFallbackFilterIpcidr);
  out += "    domain:\n";
  append_list(out, "      ", kFallbackFilterDomains);
  // The hosts example stays commented out, so parsing a fresh file finds no "hosts" section.
  out +=
      "\n"
      "# hosts 覆盖 (可选)\n"
      "# hosts:\n"
      "#   'example.com': 127.0.0.1\n";
  return out;
}

std::expected<DnsOverrideConfig, std::string> parse_dns_override(std::string_view text) {
  auto doc = yaml::parse_document(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  auto r = FieldReader::open(*doc, "", {"dns", "hosts"});
  if (!r) return std::unexpected(r.error());
  DnsOverrideConfig out;
  if (const Node* dns = r->get("dns")) {
    auto read = read_dns(*dns, "dns");
    if (!read) return std::unexpected(read.error());
    out.dns = std::move(*read);
  }
  if (const Node* hosts = r->get("hosts")) {
    if (!hosts->is_mapping()) {
      return std::unexpected("hosts: invalid type, expected a mapping" + detail::where(*hosts));
    }
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : hosts->entries()) {
      // Null is itself a scalar, so a name with no value needs its own test. Other scalars,
      // numbers included, are taken by their text.
      if (!key.is_scalar() || !value.is_scalar() || value.is_null()) {
        return std::unexpected("hosts: invalid type, expected a map of strings" +
                               detail::where(key));
      }
      // emplace keeps the first entry and reports the clash. Keys are compared by text, so a
      // quoted and an unquoted spelling of one name count as duplicates.
      if (!map.emplace(key.scalar_text(), value.scalar_text()).second) {
        return std::unexpected(
            fmt::format("hosts: duplicate entry `{}`{}", key.scalar_text(), detail::where(key)));
      }
    }
    out.hosts = std::move(map);
  }
  return out;
}

// An existing file is left as it is, even if it would not parse, so repeated calls preserve edits.
std::expected<void, AppError> ensure_dns_override_file() {
  auto path = dns_config_file();
  if (!path) return std::unexpected(std::move(path).error());
  if (px::path_exists(*path)) return {};
  if (path->has_parent_path()) {
    if (auto made = ensure_private_dir(path->parent_path()); !made) {
      return std::unexpected(AppError::e3003(
          fmt::format("Failed to create DNS config directory: {}", made.error().message())));
    }
  }
  // Mode 0600 is octal: read and write for the owner alone.
  if (auto written = write_file_atomic(*path, write_dns_override_yaml(), 0600); !written) {
    return std::unexpected(AppError::e3003(
        fmt::format("Failed to write default DNS config: {}", written.error().message())));
  }
  PX_INFO(kDnsLog, "Created default DNS config at {}", debug_quoted(path->string()));
  return {};
}

// Has three outcomes: an error, an empty optional when the file does not exist, or the parsed
// override. It does not create the file; ensure_dns_override_file does.
std::expected<std::optional<DnsOverrideConfig>, AppError> load_dns_override() {
  auto path = dns_config_file();
  if (!path) return std::unexpected(std::move(path).error());
  if (!px::path_exists(*path)) return std::nullopt;
  auto text = read_file(*path, kMaxDnsConfigBytes);
  if (!text) {
    // The size limit gets its own wording because the system message would not name the number of
    // bytes.
    const std::string reason = text.error() == std::errc::file_too_large
                                   ? fmt::format("file is larger than {} bytes", kMaxDnsConfigBytes)
                                   : text.error().message();
    return std::unexpected(AppError::e3003(fmt::format("Failed to read DNS config: {}", reason)));
  }
  auto parsed = parse_dns_override(*text);
  if (!parsed) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to parse DNS config: {}", parsed.error())));
  }
  return std::optional<DnsOverrideConfig>(std::move(*parsed));
}

}  // namespace px::config::mihomo
