// Starting the program with the user's session, switched and queried by name
// through the dispatcher.
#pragma once

#include <expected>

#include "px/utils/app_error.h"

namespace pexora {
struct AppState;
}

namespace pexora::commands {

// Whether the entry exists; when that cannot be told, the auto_launch flag
// of the application configuration. Never fails.
bool get_auto_launch(AppState& state);

// Creates (the program with "--minimized") or removes the entry. Failures
// are E3003; the application configuration is not touched.
std::expected<void, px::AppError> set_auto_launch(bool enabled);

}  // namespace pexora::commands
