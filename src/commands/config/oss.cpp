#include "commands/config/oss.h"

#include "commands/config/gateway_discovery.h"
#include "px/api/domain_mask.h"
#include "px/api/metadata_store.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kOssLog = "pexora_lib::commands::config::oss";
constexpr auto kPanelTimeout = std::chrono::seconds(5);

app::Json opt(const std::optional<std::string>& v) { return v ? app::Json(*v) : app::Json(nullptr); }

std::expected<SiteConfigReply, px::AppError> init_via_object_storage() {
  const px::http::Client client = px::api::build_http_client();
  auto selected = px::api::select_best_api(client);
  if (!selected) {
    PX_ERROR(kOssLog, "OSS init failed: {}", selected.error().reason());
    return std::unexpected(px::AppError::e3003("E_OSS_INIT"));
  }
  std::optional<px::api::V2bConfig> guest = std::move(selected->guest_config);
  const px::api::ActiveApi& active = selected->active_api;
  if (!guest) {
    auto panel = px::api::resolve_to_addrs(kPanelTimeout, px::api::api_runtime().user_agent);
    std::expected<px::api::V2bConfig, px::AppError> fetched =
        panel ? px::api::fetch_v2b_config(*panel, active.best_api, active.api_path)
              : std::expected<px::api::V2bConfig, px::AppError>(std::unexpected(panel.error()));
    if (!fetched) {
      PX_ERROR(kOssLog, "V2B config failed: {}", fetched.error().reason());
      return std::unexpected(px::AppError::e3003("E_V2B_CONFIG"));
    }
    guest = std::move(*fetched);
  }
  PX_INFO(kOssLog, "OSS initialized, best_api: {}", active.best_api);
  return site_config_reply(active.best_api, active.api_path, selected->config, *guest);
}

}  // namespace

app::Json to_json(const SiteConfigReply& r) {
  app::Json out = app::Json::object();
  out["bestApi"] = r.best_api;
  out["apiPath"] = r.api_path;
  out["crispId"] = opt(r.crisp_id);
  out["inviteCode"] = opt(r.invite_code);
  out["isEmailVerify"] = r.is_email_verify;
  out["isInviteForce"] = r.is_invite_force;
  out["emailWhitelistSuffix"] = r.email_whitelist_suffix;
  out["appDescription"] = opt(r.app_description);
  out["appUrl"] = opt(r.app_url);
  out["version"] = r.version ? px::api::to_json(*r.version) : app::Json(nullptr);
  out["download"] = opt(r.download);
  out["notes"] = opt(r.notes);
  out["uiControl"] = r.ui_control ? px::api::to_json(*r.ui_control) : app::Json(nullptr);
  return out;
}

std::expected<SiteConfigReply, px::AppError> init_site_config() {
  PX_INFO(kOssLog, "Initializing OSS config...");
  if (px::api::api_runtime().gateway_enabled) {
    PX_INFO(kOssLog, "Platform gateway enabled, initializing via gateway...");
    return init_via_gateway();
  }
  return init_via_object_storage();
}

std::expected<app::Json, px::AppError> init_oss_config() {
  auto reply = init_site_config();
  if (!reply) return std::unexpected(std::move(reply).error());
  return to_json(*reply);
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
  if (cleared) cleared = store->set("oss_config", "");
  if (!cleared) {
    PX_ERROR(kOssLog, "OSS cache clear failed: {}", cleared.error().reason());
    return std::unexpected(px::AppError::e3003("E_OSS_CACHE"));
  }
  PX_INFO(kOssLog, "OSS cache cleared");
  return app::Json(nullptr);
}

}  // namespace pexora::commands
