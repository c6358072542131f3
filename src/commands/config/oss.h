// Start-up discovery of the panel API (init_oss_config) and the commands that
// show and clear the cached site configuration.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/command.h"
#include "px/api/oss.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// What init_oss_config answers, whichever road discovery took.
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
  std::optional<px::api::BranticVersion> version;
  std::optional<std::string> download;
  std::optional<std::string> notes;
  std::optional<px::api::UiControl> ui_control;
};

app::Json to_json(const SiteConfigReply& reply);

// The reply's guest-configuration fields.
void fill_guest_fields(SiteConfigReply& reply, const px::api::V2bConfig& guest);

std::expected<SiteConfigReply, px::AppError> init_site_config();

std::expected<app::Json, px::AppError> init_oss_config();
std::expected<app::Json, px::AppError> get_oss_config();
std::expected<app::Json, px::AppError> clear_oss_cache();

}  // namespace pexora::commands
