/*
 * Runs the site discovery and fetches or clears the site configuration. Discovery errors are
 * passed on unchanged, while the other two commands log the reason and return a fixed code in its
 * place.
 */
#include "commands/config/oss.h"

#include "px/api/discovery.h"
#include "px/api/domain_mask.h"
#include "px/api/metadata_store.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kOssLog = "pexora_lib::commands::config::oss";

}  // namespace

std::expected<app::Json, px::AppError> init_oss_config() {
  auto reply = px::api::init_site_config();
  if (!reply) return std::unexpected(std::move(reply).error());
  return px::api::to_json(*reply);
}

std::expected<app::Json, px::AppError> get_oss_config() {
  auto config = px::api::fetch_oss_config(px::api::build_http_client());
  if (!config) {
    PX_ERROR(kOssLog, "OSS config fetch failed: {}", config.error().reason());
    return std::unexpected(px::AppError::e3003("E_OSS_FETCH"));
  }
  return px::api::to_json(*config);
}

std::expected<app::Json, px::AppError> clear_oss_cache() {
  auto store = px::api::metadata_store();
  auto cleared = store->set("oss_cache_time", "");
  // Runs only if the time was emptied; when this second write fails, the config stays stored
  // beside an empty time, and the command reports an error.
  if (cleared) cleared = store->set("oss_config", "");
  if (!cleared) {
    PX_ERROR(kOssLog, "OSS cache clear failed: {}", cleared.error().reason());
    return std::unexpected(px::AppError::e3003("E_OSS_CACHE"));
  }
  PX_INFO(kOssLog, "OSS cache cleared");
  return app::Json(nullptr);
}

}  // namespace pexora::commands
