// Start-up discovery of the panel API: through the platform gateway when the
// runtime enables it (px/api/gateway/discovery.h), else through object
// storage; either road makes the chosen address the active API.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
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

// The reply of either road: the API discovery chose, the site configuration
// it read there (the object storage's OssConfig or a gateway's
// GatewaySiteConfig, which name these members alike) and the panel's guest
// configuration.
template <typename Site>
SiteConfigReply site_config_reply(std::string best_api, std::string api_path, const Site& site,
                                  const V2bConfig& guest) {
  SiteConfigReply reply;
  reply.best_api = std::move(best_api);
  reply.api_path = std::move(api_path);
  reply.crisp_id = site.crisp_id;
  reply.invite_code = site.invite_code;
  reply.is_email_verify = guest.is_email_verify != 0;
  reply.is_invite_force = guest.is_invite_force != 0;
  reply.email_whitelist_suffix = guest.email_whitelist_suffix;
  reply.app_description = guest.app_description;
  reply.app_url = guest.app_url;
  reply.version = site.version;
  reply.download = site.download;
  reply.notes = site.notes;
  reply.ui_control = site.ui_control;
  return reply;
}

// Runs discovery; the failure is an E3003 naming the step ("E_OSS_INIT",
// "E_V2B_CONFIG", "E_GATEWAY_CONFIG", "E_GATEWAY_SITE").
std::expected<SiteConfigReply, px::AppError> init_site_config();

}  // namespace px::api
