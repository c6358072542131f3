// The running core's routing mode, read and switched through its controller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pexora::app {
class CommandTable;
}

namespace pexora::commands {

enum class ProxyMode : std::uint8_t { Rule, Global, Direct };

// Any letter case, nothing trimmed; the failure is the plain text
// "Invalid proxy mode: <text as given>".
std::expected<ProxyMode, std::string> parse_proxy_mode(std::string_view text);

// Failures other than an invalid mode text are the JSON text of an E3003.
std::expected<std::string, std::string> get_proxy_mode();
std::expected<void, std::string> set_proxy_mode(std::string mode);
std::expected<void, std::string> set_proxy_mode_android(std::string mode);

void register_proxy_mode_commands(app::CommandTable& table);

}  // namespace pexora::commands
