// The signed-in user's record for the account pages and the user refresh.
#pragma once

#include <expected>

#include "px/api/v2board/user.h"
#include "px/utils/app_error.h"

namespace pexora::auth {

// The user from a fresh cache entry, else from the panel (then stored).
std::expected<px::api::User, px::AppError> get_cached_user_info();

}  // namespace pexora::auth
