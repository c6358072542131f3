// The helper service's commands: its state, and installing, removing,
// starting and stopping it. Failures reach the page as the plain text.
#pragma once

#include <expected>

#include "app/args.h"
#include "app/command.h"

namespace pexora::commands {

// {"installed","running","status"}; never fails.
app::Json get_service_status();
std::expected<void, app::Rejection> install_service();
std::expected<void, app::Rejection> uninstall_service();
std::expected<void, app::Rejection> start_service();
std::expected<void, app::Rejection> stop_service();

}  // namespace pexora::commands
