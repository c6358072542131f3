#include "auth/user_info.h"

#include <string>
#include <utility>

#include "auth/panel_context.h"
#include "px/api/cache.h"
#include "px/api/transport.h"
#include "state/app_data.h"

namespace pexora::auth {

using px::api::CacheKey;

std::expected<px::api::User, px::AppError> get_cached_user_info() {
  if (auto cached = px::api::cache_get<px::api::User>(CacheKey::user_info())) return *cached;
  auto credentials = state::load_credentials();
  if (!credentials) return std::unexpected(px::AppError::e3003(std::string(px::api::kNotLoggedIn)));
  auto client = panel_api_context(px::api::panel_timeouts().request);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::uint64_t epoch = px::api::cache_epoch();
  auto user = handle_token_expiry(px::api::fetch_user_info(*client, credentials->auth_data));
  if (!user) return std::unexpected(std::move(user.error()));
  px::api::ApiCache::instance().set_if_epoch(CacheKey::user_info(), *user, epoch);
  return std::move(*user);
}

}  // namespace pexora::auth
