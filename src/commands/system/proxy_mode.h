// The running core's routing mode, read and switched through its controller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/args.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

enum class ProxyMode : std::uint8_t { Rule, Global, Direct };

// Any letter case, nothing trimmed; the failure is the plain text
// "Invalid proxy mode: <text as given>".
std::expected<ProxyMode, std::string> parse_proxy_mode(std::string_view text);

// Failures are E3003 records, except that an invalid mode text is refused
// with the plain text of parse_proxy_mode.
std::expected<std::string, px::AppError> get_proxy_mode();
std::expected<void, app::Rejection> set_proxy_mode(std::string mode);
std::expected<void, app::Rejection> set_proxy_mode_android(std::string mode);

}  // namespace pexora::commands
