// Start-up discovery of the panel API: through the platform gateway when the
// runtime enables it (px/api/gateway/discovery.h), else through object
// storage; either road makes the chosen address the active API.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "px/api/oss.h"
#include "px/utils/app_error.h"

namespace px::api {

// What discovery answers, whichever road it took.
struct SiteConfigReply {
  std::string best_api;
  std::string api_path;
  std::optional<std::string> crisp_id;
  std::optional<std::string> invite_code;
  bool is_email_verify = false;
  bool is_invite_force = false;
  std::vector<std::string> email_whitelist_suffix;
  std::optional<std::string> app_description;
  std::optional<std::string> app_url;
  std::optional<BranticVersion> version;
  std::optional<std::string> download;
  std::optional<std::string> notes;
  std::optional<UiControl> ui_control;
};

OrderedJson to_json(const SiteConfigReply& reply);

// The reply's guest-configuration fields.
void fill_guest_fields(SiteConfigReply& reply, const V2bConfig& guest);

// Runs discovery; the failure is an E3003 naming the step ("E_OSS_INIT",
// "E_V2B_CONFIG", "E_GATEWAY_CONFIG", "E_GATEWAY_SITE").
std::expected<SiteConfigReply, px::AppError> init_site_config();

}  // namespace px::api
