// Starting the program with the user's session: the platform's autostart
// entry (platform/autostart.h) named by the display name, running this
// executable with "--minimized". The checks and messages are made here.
#pragma once

#include <expected>

#include "px/utils/app_error.h"

namespace pexora::system {

// Whether the entry exists, whatever it runs. Failures are E3003.
std::expected<bool, px::AppError> query_autostart_blocking();

// Creates or overwrites the entry (enabled), or removes it without asking
// what became of it. Failures are E3003; the executable's path is needed
// for either.
std::expected<void, px::AppError> set_autostart_blocking(bool enabled, bool minimized);

}  // namespace pexora::system
