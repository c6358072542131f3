// The configuration the proxy core runs with: runtime.yaml, generated from
// the stored subscription (sub.yaml) by the overrides of
// px/config/mihomo/runtime.h with the stored settings, custom rules and
// controller secret. Also the default configuration file written when no
// subscription is stored.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "px/utils/app_error.h"
#include "px/utils/paths.h"

namespace pexora::core {

inline constexpr std::string_view kSubscriptionConfigFileName = "sub.yaml";
inline constexpr std::string_view kRuntimeConfigFileName = "runtime.yaml";
// Larger subscriptions are refused rather than read.
inline constexpr std::size_t kMaxSubscriptionConfigBytes = std::size_t{32} << 20;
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

}  // namespace pexora::core
