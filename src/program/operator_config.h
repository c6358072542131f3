// What the service operator builds into the program, read from an operator
// configuration file when one is named; every value defaults to the built-in
// one. Tests point it at their own values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/endpoints.h"
#include "px/api/runtime.h"
#include "utils/logger.h"

namespace pexora::app {

// The environment variable that names the file (a command-line option
// --operator-config PATH takes precedence).
inline constexpr std::string_view kOperatorConfigEnv = "TROVADEX_OPERATOR_CONFIG";
inline constexpr std::size_t kOperatorConfigMaxBytes = 1 << 20;

using Key32 = std::array<std::uint8_t, 32>;

struct OperatorConfig {
  utils::ScrambleKey log_scramble_key = utils::builtin_log_scramble_key();
  // Unset: the built-in key.
  std::optional<Key32> app_data_key;             // the application-state file
  std::optional<Key32> subscription_legacy_key;  // the old encrypted subscription form
  // Discovery and the panel: links, keys, the gateway, resolvers, user agent.
  px::api::ApiRuntime api = px::api::default_api_runtime();
  // The period of the background user refresh; unset: one minute. Test
  // worlds shorten it to watch a few passes.
  std::optional<std::chrono::milliseconds> user_refresh_period;
  // The core's configuration check and its readiness wait after a start;
  // unset: 10 s and 15 s. Test worlds on a loaded machine raise them.
  std::optional<std::chrono::milliseconds> core_check_timeout;
  std::optional<std::chrono::milliseconds> core_ready_timeout;
  // The public-IP echo services and the connectivity check.
  pexora::diagnostics::DiagnosticEndpoints diagnostics =
      pexora::diagnostics::default_diagnostic_endpoints();
};

// Hands the keys to the parts that use them and installs the API runtime
// record; called once by the setup.
void apply_operator_keys(const OperatorConfig& config);

// Reads a JSON object; unknown keys and malformed values are refused with a
// text naming the key.
std::expected<OperatorConfig, std::string> parse_operator_config(std::string_view text);
std::expected<OperatorConfig, std::string> load_operator_config(const std::filesystem::path& path);

// The file to read: the option's value, else the environment variable's,
// else none (built-in values).
std::optional<std::filesystem::path> operator_config_path(
    const std::optional<std::string>& option_value);

}  // namespace pexora::app
