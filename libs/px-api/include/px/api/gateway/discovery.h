// Discovery through the platform gateway: TXT records name the gateways and
// custom domains, a gateway's site configuration is read through its
// enciphered envelope, and the domain mask is chosen by a speed test.
#pragma once

#include <expected>

#include "px/api/discovery.h"
#include "px/utils/app_error.h"

namespace px::api::gateway {

std::expected<SiteConfigReply, px::AppError> init_via_gateway();

}  // namespace px::api::gateway
