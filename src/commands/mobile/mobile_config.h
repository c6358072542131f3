// get_config_content: the core's configuration as YAML text, edited for a
// platform VPN (TUN on with gvisor, fake-IP DNS on a high port, no geodata
// downloads). The file on disk is never written; the controller client and
// both emitters are pointed at the controller the edited text names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/args.h"
#include "px/config/yaml/node.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

inline constexpr std::string_view kConfigFileNotFound = "Config file not found";
inline constexpr std::string_view kMobileTunStack = "gvisor";
inline constexpr std::string_view kMobileDnsListen = "0.0.0.0:1053";
inline constexpr std::string_view kDefaultController = "127.0.0.1:9090";
inline constexpr std::int64_t kMobileMixedPort = 7890;
inline constexpr std::int64_t kMobileTunMtu = 1500;

// Edits the root mapping in place (tags on the document are looked
// through); a document that is no mapping is left as it is.
void apply_tun_dns_to_yaml(px::yaml::Node& document);

struct ControllerTarget {
  std::string base_url;
  std::optional<std::string> secret;
  bool operator==(const ControllerTarget&) const = default;
};

// Where the edited document's controller listens, as a client reaches it
// (a wildcard host becomes 127.0.0.1), and its secret.
ControllerTarget controller_target_of(const px::yaml::Node& document);

// Whether a DNS listen address names a port of 1024 or above.
bool listen_port_is_usable(std::string_view listen);

// The command: the edited text, or "Config file not found" as a plain text,
// or an E3003 record.
std::expected<std::string, app::Rejection> get_config_content();

}  // namespace pexora::commands
