/*
 * Finds the panel address to work with and gathers the site settings into one reply.
 * init_site_config takes either the platform gateway or object storage, by the runtime's setting;
 * the storage way selects an API address, obtains the panel's guest config and merges both with
 * the stored config. to_json turns the reply into its JSON form.
 */
#include "px/api/discovery.h"

#include "px/api/domain_mask.h"
#include "px/api/gateway/discovery.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"

namespace px::api {
namespace {

constexpr std::string_view kOssLog = "pexora_lib::commands::config::oss";
constexpr auto kPanelTimeout = std::chrono::seconds(5);

// Gives null for an absent text, so the key stays in the object.
OrderedJson text_or_null(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// The underlying reason goes to the log only; the caller gets E3003 with a code that names the
// failed step.
std::expected<SiteConfigReply, px::AppError> init_via_object_storage() {
  const px::http::Client client = build_http_client();
  auto selected = select_best_api(client);
  if (!selected) {
    PX_ERROR(kOssLog, "OSS init failed: {}", selected.error().reason());
    return std::unexpected(px::AppError::e3003("E_OSS_INIT"));
  }
  // Only this member is moved out; active_api and config of the selection are still read below.
  std::optional<V2bConfig> guest = std::move(selected->guest_config);
  const ActiveApi& active = selected->active_api;
  // The selection may already carry the guest config, which saves a second request.
  if (!guest) {
    auto panel = resolve_to_addrs(kPanelTimeout, api_runtime().user_agent);
    // A client that could not be built is turned into the same result type, so both failures meet
    // in one check below.
    std::expected<V2bConfig, px::AppError> fetched =
        panel ? fetch_v2b_config(*panel, active.best_api, active.api_path)
              : std::expected<V2bConfig, px::AppError>(std::unexpected(panel.error()));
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

// Writes each key on every call, with null for empty optionals, the nested version and uiControl
// included.
OrderedJson to_json(const SiteConfigReply& r) {
  OrderedJson out = OrderedJson::object();
  out["bestApi"] = r.best_api;
  out["apiPath"] = r.api_path;
  out["crispId"] = text_or_null(r.crisp_id);
  out["inviteCode"] = text_or_null(r.invite_code);
  out["isEmailVerify"] = r.is_email_verify;
  out["isInviteForce"] = r.is_invite_force;
  out["emailWhitelistSuffix"] = r.email_whitelist_suffix;
  out["appDescription"] = text_or_null(r.app_description);
  out["appUrl"] = text_or_null(r.app_url);
  out["version"] = r.version ? to_json(*r.version) : OrderedJson(nullptr);
  out["download"] = text_or_null(r.download);
  out["notes"] = text_or_null(r.notes);
  out["uiControl"] = r.ui_control ? to_json(*r.ui_control) : OrderedJson(nullptr);
  return out;
}

// The two ways exclude each other: a gateway failure is returned as it is and does not fall back
// to object storage.
std::expected<SiteConfigReply, px::AppError> init_site_config() {
  PX_INFO(kOssLog, "Initializing OSS config...");
  if (api_runtime().gateway_enabled) {
    PX_INFO(kOssLog, "Platform gateway enabled, initializing via gateway...");
    return gateway::init_via_gateway();
  }
  return init_via_object_storage();
}

}  // namespace px::api
