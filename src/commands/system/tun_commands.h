// TUN mode: the switch that moves the proxy core into the helper service
// (which runs it with the rights a TUN device needs) and back to our own
// child, its status, and the two commands that keep the process-wide TUN
// record after making sure of administrator rights.
#pragma once

#include <expected>
#include <string>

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

// What enable_tun_mode asks of the system (platform/elevation.h): whether the
// program has administrator rights, and the consent prompt with its exit
// code or the text of a launch that failed.
class TunElevation {
 public:
  virtual ~TunElevation() = default;
  virtual bool is_administrator() = 0;
  virtual std::expected<int, std::string> request_prompt() = 0;
};
// enable_tun_mode with the given elevation steps.
std::expected<void, px::AppError> enable_tun_mode_with(TunElevation& elevation);
// The time the command took: {"secs": ..., "nanos": ...}.
app::Json disable_tun_mode();

}  // namespace pexora::commands
