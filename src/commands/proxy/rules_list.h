// The core's rule list for the front end's rules panel.
#pragma once

#include <expected>

#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// The core's rules in its order; the failure is an E3003.
std::expected<app::Json, px::AppError> get_rules();

}  // namespace pexora::commands
