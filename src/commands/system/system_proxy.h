// The commands that switch the system proxy on and off (system/proxy.h).
#pragma once

#include <expected>

#include "px/utils/app_error.h"

namespace pexora::commands {

// Writes 127.0.0.1:<mixed port> and (re)starts the guard.
std::expected<void, px::AppError> enable_system_proxy();
// Ends the guard and clears the setting.
std::expected<void, px::AppError> disable_system_proxy();

}  // namespace pexora::commands
