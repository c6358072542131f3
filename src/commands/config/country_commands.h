// The command that lists the stored subscription's nodes by country.
#pragma once

#include <expected>

#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

std::expected<app::JsonText, px::AppError> get_nodes_grouped_by_country();

}  // namespace pexora::commands
