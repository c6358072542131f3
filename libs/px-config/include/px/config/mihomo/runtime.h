// The proxy core's runtime configuration made from a subscription: what the
// program owns (TUN, DNS, ports and controller address, a few switches, the
// controller secret) overridden, and the user's custom rules merged into the
// rule list. The caller reads and writes the files (src/core/runtime_config).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "px/config/mihomo/custom_rules.h"
#include "px/config/mihomo/ports.h"
#include "px/config/settings/settings.h"
#include "px/config/yaml/node.h"

namespace px::config::mihomo {

// How many nodes aliases may add to a subscription in all (a list of node
// names reused by every group stays well inside).
inline constexpr std::size_t kMaxSubscriptionAliasNodes = 500'000;

// Everything the generation takes besides the subscription.
struct RuntimeConfigInputs {
  px::config::settings::UserSettings settings = px::config::settings::default_user_settings();
  CustomRules custom_rules;
  std::string secret;
  bool core_healthy = false;  // a running core keeps its ports untested
  PortProbe port_available = is_port_available;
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

// The subscription read as it goes, for a text too large to hold as one
// tree: the root, whose values that no override reads stand as placeholders
// for their text in written, the custom rules merged into "rules" already.
struct StreamedConfig {
  px::yaml::Node root;
  std::vector<std::string> written;
};

// Fails as parse_subscription_config does, with the same texts.
std::expected<StreamedConfig, std::string> read_subscription_streamed(std::string_view text,
                                                                      const CustomRules& custom);
// The text of the overridden root, each placeholder replaced by its text
// (which is taken out of config).
std::string emit_streamed(StreamedConfig& config);

}  // namespace px::config::mihomo
