// The cached read of the account pages: any entry answers at once; a stale
// one is refreshed in the background (one fetch per key at a time, nothing
// stored after a clear) and announced with "cache_updated".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_handle.h"
#include "app/command.h"
#include "events/event_names.h"
#include "px/api/cache.h"
#include "px/utils/app_error.h"
#include "px/utils/log.h"

namespace pexora::auth {

template <typename T>
app::Json cached_records_json(const T& records) {
  auto text = px::api::CacheCodec<T>::write(records);
  if (!text) return app::Json(nullptr);
  return app::Json::parse(*text, nullptr, false);
}

template <typename T>
void announce_cache_update(const px::api::CacheKey& key, const T& records) {
  if (!app::app_handle()) return;
  (void)app::emit_event(events::kCacheUpdated,
                        shell::Json(px::api::cache_updated_payload(key, records)));
}

// cache must outlive the background refresh (the process-wide cache does).
template <typename T>
std::expected<app::Json, px::AppError> cached_read(px::api::ApiCache& cache,
                                                   const px::api::CacheKey& key,
                                                   px::api::CacheFetch<T> fetch,
                                                   std::string_view fresh_line,
                                                   std::string_view stale_line) {
  constexpr std::string_view kUserDataLog = "pexora_lib::commands::auth::user_data";
  auto entry = cache.get_stale<T>(key);
  if (!entry) {
    auto fetched = cache.fetch_and_store<T>(key, fetch);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return cached_records_json(*fetched);
  }
  if (!entry->second) {
    if (!fresh_line.empty()) PX_DEBUG(kUserDataLog, "{}", fresh_line);
    return cached_records_json(entry->first);
  }
  if (!stale_line.empty()) PX_DEBUG(kUserDataLog, "{}", stale_line);
  cache.refresh_in_background<T>(key, std::move(fetch), announce_cache_update<T>);
  return cached_records_json(entry->first);
}

}  // namespace pexora::auth
