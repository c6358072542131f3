// Start-up discovery of the panel API (init_oss_config, px/api/discovery.h)
// and the commands that show and clear the cached site configuration.
#pragma once

#include <expected>

#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

std::expected<app::Json, px::AppError> init_oss_config();
std::expected<app::Json, px::AppError> get_oss_config();
std::expected<app::Json, px::AppError> clear_oss_cache();

}  // namespace pexora::commands
