#include "commands/mobile/mobile_config.h"

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/locate.h"
#include "core/manager.h"
#include "events/polling_emitter.h"
#include "events/status.h"
#include "events/traffic.h"
#include "px/config/mihomo/dns.h"
#include "px/config/yaml/read.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kMobileConfigLog = "pexora_lib::commands::mobile_config";

using px::yaml::Node;

// The same cap as for the subscription the core reads.
constexpr std::size_t kMaxConfigBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxConfigAliasNodes = 500'000;

namespace dns_lists = px::config::mihomo;

template <std::size_t N>
Node text_sequence(const std::array<std::string_view, N>& texts) {
  Node seq = Node::sequence();
  for (std::string_view t : texts) seq.push_back(Node::text(std::string(t)));
  return seq;
}

// A mapping as the YAML reader gives one; a tagged mapping is another type.
bool plain_mapping(const Node* node) {
  return node != nullptr && node->is_mapping() && node->tag().empty();
}

Node tun_mapping(const Node* existing, bool& merged) {
  merged = plain_mapping(existing);
  Node tun = merged ? *existing : Node::mapping();
  tun.set("enable", Node::boolean(true));
  tun.set("stack", Node::text(std::string(kMobileTunStack)));
  tun.set("auto-route", Node::boolean(true));
  tun.set("auto-detect-interface", Node::boolean(true));
  Node hijack = Node::sequence();
  hijack.push_back(Node::text("any:53"));
  tun.set("dns-hijack", std::move(hijack));
  tun.set("mtu", Node::integer(kMobileTunMtu));
  return tun;
}

Node dns_mapping() {
  Node dns = Node::mapping();
  dns.set("enable", Node::boolean(true));
  dns.set("listen", Node::text(std::string(kMobileDnsListen)));
  dns.set("enhanced-mode", Node::text("fake-ip"));
  dns.set("fake-ip-range", Node::text(std::string(dns_lists::kFakeIpRange)));
  dns.set("default-nameserver", text_sequence(dns_lists::kDefaultNameservers));
  dns.set("nameserver", text_sequence(dns_lists::kMainlandDohServers));
  dns.set("fake-ip-filter", text_sequence(dns_lists::kFakeIpFilter));
  dns.set("fallback", text_sequence(dns_lists::kGlobalDohServers));
  Node filter = Node::mapping();
  filter.set("geoip", Node::boolean(true));
  filter.set("geoip-code", Node::text("CN"));
  filter.set("ipcidr", text_sequence(dns_lists::kFallbackFilterIpcidr));
  filter.set("domain", text_sequence(dns_lists::kFallbackFilterDomains));
  dns.set("fallback-filter", std::move(filter));
  return dns;
}

std::string controller_base(std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  std::string address(text);
  if (address.starts_with(':')) address = "127.0.0.1" + address;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "http://" + address;
  std::string host = address.substr(0, colon);
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  return fmt::format("http://{}:{}", host, address.substr(colon + 1));
}

}  // namespace

bool listen_port_is_usable(std::string_view listen) {
  const std::size_t colon = listen.rfind(':');
  std::string_view port = colon == std::string_view::npos ? listen : listen.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1024;
}

void apply_tun_dns_to_yaml(Node& root) {
  if (!root.is_mapping()) return;
  if (root.find("external-controller") == nullptr) {
    root.set("external-controller", Node::text(std::string(kDefaultController)));
  }
  root.set("geodata-mode", Node::boolean(false));
  root.set("geo-auto-update", Node::boolean(false));

  bool merged = false;
  Node tun = tun_mapping(root.find("tun"), merged);
  root.set("tun", std::move(tun));
  if (merged) {
    PX_INFO(
        kMobileConfigLog,
        "[apply_tun_dns_to_yaml] 合并现有 tun 配置并补充必需字段（stack={}, dns-hijack=[any:53], "
        "mtu=1500）",
        kMobileTunStack);
  } else {
    PX_INFO(
        kMobileConfigLog,
        "[apply_tun_dns_to_yaml] 强制注入 tun 配置段（enable=true, stack={}, dns-hijack=[any:53], "
        "mtu=1500）",
        kMobileTunStack);
  }

  if (root.find("mixed-port") == nullptr) {
    root.set("mixed-port", Node::integer(kMobileMixedPort));
    PX_INFO(kMobileConfigLog,
            "[apply_tun_dns_to_yaml] 注入 mixed-port: 7890（iOS NEProxySettings 需要）");
  }

  Node* dns = root.find("dns");
  if (plain_mapping(dns)) {
    const std::string* listen = px::yaml::read_text(dns->find("listen"));
    if (listen == nullptr || !listen_port_is_usable(*listen)) {
      dns->set("listen", Node::text(std::string(kMobileDnsListen)));
    }
    dns->set("enable", Node::boolean(true));
  } else {
    root.set("dns", dns_mapping());
  }
}

ControllerTarget controller_target_of(const Node& root) {
  ControllerTarget target{"http://127.0.0.1:9090", std::nullopt};
  if (!root.is_mapping()) return target;
  if (const std::string* text = px::yaml::read_text(root.find("external-controller"))) {
    std::string_view trimmed = px::trim_unicode(*text);
    if (!trimmed.empty()) target.base_url = controller_base(trimmed);
  }
  if (const std::string* secret = px::yaml::read_text(root.find("secret"))) {
    if (!px::trim_unicode(*secret).empty()) target.secret = *secret;
  }
  return target;
}

std::expected<std::string, app::Rejection> get_config_content() {
  PX_INFO(kMobileConfigLog, "Getting config content for mobile VPN...");
  auto path = core::resolve_core_config_path();
  if (!path) return std::unexpected(px::runtime_error_with_display(path.error()));
  PX_INFO(kMobileConfigLog, "Config path: {}", path->string());
  if (!px::path_exists(*path))
    return std::unexpected(app::Rejection(std::string(kConfigFileNotFound)));

  auto text = px::run_blocking([p = *path] { return px::read_file(p, kMaxConfigBytes); });
  if (!text) {
    const std::string reason = text.error() == std::errc::file_too_large
                                   ? fmt::format("file is larger than {} bytes", kMaxConfigBytes)
                                   : text.error().message();
    return std::unexpected(px::AppError::e3003(fmt::format("Failed to read config: {}", reason)));
  }
  if (px::find_utf8_error(*text)) {
    return std::unexpected(
        px::AppError::e3003("Failed to read config: stream did not contain valid UTF-8"));
  }

  px::yaml::ParseOptions options;
  options.max_alias_nodes = kMaxConfigAliasNodes;
  auto documents = px::yaml::parse_documents(*text, options);
  if (!documents) {
    return std::unexpected(px::AppError::e3003(
        fmt::format("Failed to parse config: {}", documents.error().to_string())));
  }
  if (documents->size() > 1) {
    return std::unexpected(px::AppError::e3003(
        "Failed to parse config: deserializing from YAML containing more than one document is "
        "not supported"));
  }
  // An empty file is the null document.
  Node document = documents->empty() ? Node::null() : std::move(documents->front());

  apply_tun_dns_to_yaml(document);

  ControllerTarget target = controller_target_of(document);
  core::core_manager()->set_api_endpoint(target.base_url, target.secret);
  events::EmitterConfig emitter{target.base_url, target.secret, events::kDefaultEmitterIntervalMs};
  events::TrafficEmitter::instance().configure(emitter);
  events::StatusEmitter::instance().configure(std::move(emitter));

  std::string out = px::yaml::emit(document);
  PX_INFO(kMobileConfigLog, "Config content loaded and DNS applied, size: {} bytes", out.size());
  return out;
}

}  // namespace pexora::commands
