// The commands that switch the system proxy on and off. The switches the rest
// of the program uses (apply_system_proxy for the network monitor,
// clear_program_proxy_at_exit for the exit) are declared in system/proxy.h
// and defined beside these, so that src/system never includes the commands.
#pragma once

#include <expected>

#include "px/utils/app_error.h"

namespace pexora::commands {

// Writes 127.0.0.1:<mixed port> and (re)starts the guard.
std::expected<void, px::AppError> enable_system_proxy();
// Ends the guard and clears the setting.
std::expected<void, px::AppError> disable_system_proxy();

}  // namespace pexora::commands
