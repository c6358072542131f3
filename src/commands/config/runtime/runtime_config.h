// The configuration the proxy core runs with: runtime.yaml, generated from
// the stored subscription (sub.yaml) by overriding what the program owns
// (TUN, DNS, ports and controller address, a few switches, the controller
// secret) and merging the user's custom rules into the rule list. Also the
// default configuration file written when no subscription is stored.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/custom_rules.h"
#include "px/config/mihomo/ports.h"
#include "px/config/settings/settings.h"
#include "px/config/yaml/node.h"
#include "px/utils/app_error.h"
#include "px/utils/paths.h"

namespace pexora::commands {

inline constexpr std::string_view kSubscriptionConfigFileName = "sub.yaml";
inline constexpr std::string_view kRuntimeConfigFileName = "runtime.yaml";
// Larger subscriptions are refused rather than read.
inline constexpr std::size_t kMaxSubscriptionConfigBytes = std::size_t{32} << 20;
// How many nodes aliases may add to a subscription in all (a list of node
// names reused by every group stays well inside).
inline constexpr std::size_t kMaxSubscriptionAliasNodes = 500'000;

// Everything the generation takes besides the subscription.
struct RuntimeConfigInputs {
  px::config::settings::UserSettings settings = px::config::settings::default_user_settings();
  core::CustomRules custom_rules;
  std::string secret;
  bool core_healthy = false;  // a running core keeps its ports untested
  px::config::mihomo::PortProbe port_available = px::config::mihomo::is_port_available;
};

// One YAML document under the size-independent caps (alias expansion,
// nesting); a key given twice in one mapping is refused. The error is the
// reader's message with its place.
std::expected<px::yaml::Node, std::string> parse_subscription_config(std::string_view text);

// Turns the parsed subscription into the runtime document in place. A root
// that is not a mapping is left as it is.
void apply_runtime_overrides(px::yaml::Node& doc, const RuntimeConfigInputs& inputs);

// Subscription text to runtime text; the failure is the error's details
// ("Failed to parse subscription config: ...").
std::expected<std::string, std::string> render_runtime_config(std::string_view subscription,
                                                              const RuntimeConfigInputs& inputs);

// Regenerates runtime.yaml (mode 0600) from sub.yaml, the stored settings
// (defaults when they cannot be loaded), the custom rules (none when they
// cannot be loaded) and the controller secret; the ports stay as they are
// while a core runs and answers (the process-wide manager's, unless the
// caller says). The failure is an E3003; runtime.yaml is then left as it was.
std::expected<void, px::AppError> generate_runtime_config();
std::expected<void, px::AppError> generate_runtime_config(bool core_healthy);

// The data directory joined with sub.yaml or runtime.yaml.
px::PathResult subscription_config_path();
px::PathResult runtime_config_path();

// Writes the default configuration (built-in default settings, the
// controller secret, free ports) to path, e.g. config.yaml in the core
// directory; creates the DNS override file when it is missing.
std::expected<void, px::AppError> write_default_config(const std::filesystem::path& path);

}  // namespace pexora::commands
