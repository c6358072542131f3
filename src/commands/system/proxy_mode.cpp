// The core's routing mode through its controller.
#include "commands/system/proxy_mode.h"

#include <fmt/format.h>

#include "core/api/controller_client.h"
#include "core/manager.h"
#include "px/utils/log.h"
#include "px/utils/text.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kProxyModeLog = "pexora_lib::commands::system::proxy_mode";

}  // namespace

std::expected<ProxyMode, std::string> parse_proxy_mode(std::string_view text) {
  // Only the comparison uses the lowered copy: "GLOBAL" matches, while " rule" with its leading
  // space fails and is quoted in the error as given.
  const std::string lower = px::unicode_lower(text);
  if (lower == "rule") return ProxyMode::Rule;
  if (lower == "global") return ProxyMode::Global;
  if (lower == "direct") return ProxyMode::Direct;
  return std::unexpected(fmt::format("Invalid proxy mode: {}", text));
}

std::expected<std::string, px::AppError> get_proxy_mode() {
  const auto client = core::core_manager()->api_client();
  auto configs = core::api::api_get_configs(client);
  if (!configs) return std::unexpected(px::runtime_error_from(configs.error()));
  // A configuration without a mode reads as "rule". A mode that is present is returned as the core
  // sent it, without passing through parse_proxy_mode.
  return configs->mode.value_or("rule");
}

std::expected<void, app::Rejection> set_proxy_mode(std::string mode) {
  PX_INFO(kProxyModeLog, "Setting proxy mode: {}", mode);
  // Parsing serves only as a check, and its enum value is dropped. It comes before the client is
  // fetched, so an invalid text never reaches the controller.
  if (auto parsed = parse_proxy_mode(mode); !parsed) {
    return std::unexpected(app::Rejection(std::move(parsed).error()));
  }
  const auto client = core::core_manager()->api_client();
  core::api::CoreConfigPatch patch;
  // The core gets the text as the user gave it.
  patch.mode = mode;
  if (auto patched = core::api::patch_core_config(client, patch); !patched) {
    return std::unexpected(px::runtime_error_from(patched.error()));
  }
  PX_INFO(kProxyModeLog, "Proxy mode set to: {}", mode);
  return {};
}

// This body has no successful outcome: an invalid mode gets the plain parse text, a valid one the
// E3003 record, and the controller is not contacted in either case.
std::expected<void, app::Rejection> set_proxy_mode_android(std::string mode) {
  PX_INFO(kProxyModeLog, "Setting proxy mode (Android file): {}", mode);
  if (auto parsed = parse_proxy_mode(mode); !parsed) {
    return std::unexpected(app::Rejection(std::move(parsed).error()));
  }
  return std::unexpected(px::AppError::e3003("set_proxy_mode_android 仅支持 Android"));
}

}  // namespace pexora::commands
