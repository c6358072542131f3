// What a panel fetcher needs of the signed-in session and of the command
// layer that owns it. The desktop program implements it once: the stored
// auth_data, the call context of the chosen API address, and the single
// handling of a failed panel call (the expired-token reaction).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "px/api/transport.h"
#include "px/utils/app_error.h"

namespace px::api {

class PanelSession {
 public:
  virtual ~PanelSession() = default;
  // The stored credentials' auth_data (never the token); none when nobody is
  // signed in.
  virtual std::optional<std::string> auth_data() = 0;
  // The call context with this whole-request time-out.
  virtual std::expected<ApiClient, px::AppError> api_client(std::chrono::milliseconds timeout) = 0;
  // A failed panel call, before it goes back to the caller unchanged: a lost
  // session (401 or 403) runs the expiry reaction, every other error is
  // logged with its chain.
  virtual void handle_error(const px::AppError& error) = 0;
};

struct PanelCall {
  ApiClient client;
  std::string auth_data;
};

// Credentials (E3003 "未登录" when none) and the call context with the
// request time-out; a failure here is not passed to the session's handling.
std::expected<PanelCall, px::AppError> open_panel_call(PanelSession& session);

// The usual course of a fetcher: open the call, send the request, pass its
// failure through the session's handling.
template <typename T, typename Fn>
std::expected<T, px::AppError> run_panel_fetch(PanelSession& session, Fn&& request) {
  auto call = open_panel_call(session);
  if (!call) return std::unexpected(std::move(call.error()));
  std::expected<T, px::AppError> result = request(call->client, call->auth_data);
  if (!result) session.handle_error(result.error());
  return result;
}

}  // namespace px::api
