// The call context of every panel command: the ApiClient for the chosen API
// address (gateway or direct), the reaction to an expired session, and the
// error-chain log line, for the commands and for the panel client's fetchers
// (px::api::PanelSession).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "px/api/gateway/client.h"
#include "px/api/oss.h"
#include "px/api/transport.h"
#include "px/api/v2board/session.h"
#include "px/utils/app_error.h"

namespace pexora::auth {

std::expected<px::api::ActiveApi, px::AppError> require_api_base_url();

std::expected<px::api::gateway::GatewayClient, px::AppError> build_masked_api_client(
    std::string_view api_base, std::string_view user_agent, std::chrono::milliseconds timeout);

std::expected<px::api::ApiClient, px::AppError> panel_api_context(
    std::chrono::milliseconds timeout);

void log_error_chain(std::string_view label, const px::AppError& error);

// A lost session: cache cleared, user refresh stopped, "session_expired"
// emitted; the error keeps its code. Every other error: the chain logged
// under "API".
void handle_token_expiry_error(const px::AppError& error);

template <typename T>
std::expected<T, px::AppError> handle_token_expiry(std::expected<T, px::AppError> result) {
  if (!result) handle_token_expiry_error(result.error());
  return result;
}

// The stored credentials' auth_data, or none.
std::optional<std::string> stored_auth_data();

// The program's session for the panel fetchers: stored credentials, this
// call context and the expiry handling above.
px::api::PanelSession& app_panel_session();

}  // namespace pexora::auth
