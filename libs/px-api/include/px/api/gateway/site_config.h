// The platform gateway's own site configuration: the opened getSiteConfig
// document.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "px/api/gateway/txt_config.h"
#include "px/api/oss.h"

namespace px::api::gateway {

struct GatewaySiteConfig {
  std::string api_path = "api/v1";  // stored as sent; users trim "/" themselves
  std::optional<std::string> download;
  std::optional<std::string> notes;
  std::optional<std::string> crisp_id;
  std::optional<std::string> invite_code;
  std::optional<GatewayCustDomain> cust_domain;
  std::optional<px::api::BranticVersion> version;
  std::optional<px::api::UiControl> ui_control;
  bool operator==(const GatewaySiteConfig&) const = default;
};

// Every key optional, null meaning absent, unknown keys skipped, a key given
// twice refused; "ui_control" is also read as "uiControl" (both present is a
// duplicate field). Errors found while parsing carry their place:
// "{message} at line L column C".
std::expected<GatewaySiteConfig, std::string> read_gateway_site_config(std::string_view json_text);
std::expected<GatewaySiteConfig, std::string> read_gateway_site_config(
    const nlohmann::ordered_json& value);

}  // namespace px::api::gateway
