// The program as the system's handler of its URL scheme ("pexoraapp://..."),
// so that a link opened anywhere starts it (or reaches the running instance)
// with the link as its argument.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pexora::platform {

// Registers the running executable for scheme under the program's
// identifier; run on every start so that the registration follows the
// executable when it moves. The failure text names what failed.
std::expected<void, std::string> register_url_scheme(std::string_view scheme,
                                                     std::string_view identifier);

}  // namespace pexora::platform
