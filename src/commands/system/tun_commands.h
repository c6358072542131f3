// TUN mode: the switch that moves the proxy core into the helper service
// (which runs it with the rights a TUN device needs) and back to our own
// child, its status, and the two commands that keep the process-wide TUN
// record after making sure of administrator rights.
#pragma once

#include <expected>

#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// The process-wide TUN switch (system/tun_switch.h), wired to the settings,
// the runtime configuration, the helper service, the core manager and the
// shell.
std::expected<bool, px::AppError> toggle_tun_mode(bool enable);
// Whether the core runs in the helper service.
bool get_tun_status();

std::expected<void, px::AppError> enable_tun_mode();
// The time the command took: {"secs": ..., "nanos": ...}.
app::Json disable_tun_mode();

}  // namespace pexora::commands
