// The user's locale as the system names it, for the default language of the
// settings. One implementation per system: posix/locale_name.cpp today.
#pragma once

#include <optional>
#include <string>

namespace px::config::os {

// The locale name of the environment (LANG on POSIX), as it is; none when
// unset.
std::optional<std::string> locale_name();

}  // namespace px::config::os
