/*
 * Gathers what a panel request needs, login data first and then a client; without login data it
 * fails with e3003 before asking for a client.
 */
#include "px/api/v2board/session.h"

namespace px::api {

std::expected<PanelCall, px::AppError> open_panel_call(PanelSession& session) {
  auto auth_data = session.auth_data();
  if (!auth_data) return std::unexpected(px::AppError::e3003(std::string(kNotLoggedIn)));
  auto client = session.api_client(panel_timeouts().request);
  if (!client) return std::unexpected(std::move(client.error()));
  return PanelCall{std::move(*client), std::move(*auth_data)};
}

}  // namespace px::api
