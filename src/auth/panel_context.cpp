#include "auth/panel_context.h"

#include <memory>
#include <utility>

#include "app/app_handle.h"
#include "auth/user_refresh.h"
#include "events/event_names.h"
#include "px/api/cache.h"
#include "px/api/domain_mask.h"
#include "px/api/runtime.h"
#include "px/utils/log.h"
#include "state/app_data.h"

namespace pexora::auth {
namespace {

constexpr std::string_view kPanelContextLog = "pexora_lib::commands::auth";

std::expected<std::shared_ptr<const px::http::Client>, px::AppError> api_http_client(
    std::string_view user_agent, std::chrono::milliseconds timeout) {
  // A client that cannot be built is an error of this call, never an abort.
  try {
    auto http = px::api::resolve_to_addrs(std::chrono::nanoseconds(timeout), user_agent);
    if (!http) return std::unexpected(px::runtime_error_from(http.error()));
    return std::make_shared<const px::http::Client>(std::move(*http));
  } catch (const std::exception& e) {
    return std::unexpected(px::AppError::e3003(e.what()));
  }
}

class AppPanelSession final : public px::api::PanelSession {
 public:
  std::optional<std::string> auth_data() override { return stored_auth_data(); }
  std::expected<px::api::ApiClient, px::AppError> api_client(
      std::chrono::milliseconds timeout) override {
    return panel_api_context(timeout);
  }
  void handle_error(const px::AppError& error) override { handle_token_expiry_error(error); }
};

// Whether a failed call of an authenticated user route means the session is
// gone.
bool is_lost_session(const px::AppError& error) {
  // The request core turns 401 into E4005 and 403 into E4004; a panel
  // answers a missing, expired or invalid session with either, and no user
  // route answers 403 for anything else. Nothing else on these routes makes
  // an E4004.
  return error.code() == px::ErrorCode::E4005 || error.code() == px::ErrorCode::E4004;
}

}  // namespace

std::expected<px::api::ActiveApi, px::AppError> require_api_base_url() {
  auto active = px::api::get_active_api();
  if (!active) return std::unexpected(px::AppError::e3003("E_API_NOT_INIT"));
  return *active;
}

std::expected<px::api::gateway::GatewayClient, px::AppError> build_masked_api_client(
    std::string_view api_base, std::string_view user_agent, std::chrono::milliseconds timeout) {
  auto http = api_http_client(user_agent, timeout);
  if (!http) return std::unexpected(std::move(http.error()));
  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  auto gateway = px::api::gateway::new_gateway_client(api_base, runtime.gateway_id,
                                                      runtime.gateway_key, std::move(*http));
  if (!gateway) return std::unexpected(px::runtime_error_from(gateway.error()));
  return std::move(*gateway);
}

std::expected<px::api::ApiClient, px::AppError> panel_api_context(
    std::chrono::milliseconds timeout) {
  auto active = require_api_base_url();
  if (!active) return std::unexpected(std::move(active.error()));
  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  if (runtime.gateway_enabled) {
    auto gateway = build_masked_api_client(active->best_api, runtime.user_agent, timeout);
    if (!gateway) return std::unexpected(std::move(gateway.error()));
    return px::api::gateway_api_client(active->best_api, active->api_path, std::move(*gateway),
                                       timeout);
  }
  auto http = api_http_client(runtime.user_agent, timeout);
  if (!http) return std::unexpected(std::move(http.error()));
  return px::api::direct_api_client(active->best_api, active->api_path, std::move(*http), timeout);
}

void log_error_chain(std::string_view label, const px::AppError& error) {
  // The source lines below carry the causes; the first line then names the
  // error only.
  PX_ERROR(kPanelContextLog, "[{}] error: {}", label,
           error.source() != nullptr ? error.display() : error.reason());
  std::size_t position = 0;
  for (const px::ErrorCause* cause = error.source(); cause != nullptr; cause = cause->source()) {
    PX_ERROR(kPanelContextLog, "[{}] source[{}]: {}", label, position++, cause->display());
  }
}

void handle_token_expiry_error(const px::AppError& error) {
  if (is_lost_session(error)) {
    PX_WARN(kPanelContextLog, "[Auth] Token expired, clearing cache and stopping refresh task");
    px::api::cache_clear();
    stop_user_refresh();
    if (app::app_handle()) {
      shell::Json payload = shell::Json::object();
      payload["reason"] = "token_expired";
      (void)app::emit_event(events::kSessionExpired, payload);
    }
    // A 403 is also a refused request, logged like every failure but the
    // expired token.
    if (error.code() != px::ErrorCode::E4005) log_error_chain("API", error);
    return;
  }
  log_error_chain("API", error);
}

std::optional<std::string> stored_auth_data() {
  auto credentials = state::load_credentials();
  if (!credentials) return std::nullopt;
  return std::move(credentials->auth_data);
}

px::api::PanelSession& app_panel_session() {
  static AppPanelSession* session = new AppPanelSession;  // lives until the process ends
  return *session;
}

}  // namespace pexora::auth
