/*
 * Carries out sign-in, registration, email verification, password reset, session checks, log-out
 * and the background preload. The four passport commands share one path: a client from
 * panel_api_context, a JSON body, passport_post, then a check of the answer's envelope. Sign-in
 * and registration go on through complete_sign_in, which saves the credentials and then fetches
 * the profile for the reply. Preload and log-out meet at the shared cache, where an epoch read
 * before each fetch decides whether its result may still be stored.
 */
#include "commands/auth/session_commands.h"

#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "auth/panel_context.h"
#include "auth/user_info.h"
#include "auth/user_refresh.h"
#include "commands/auth/subscription_commands.h"
#include "px/api/cache.h"
#include "px/api/transport.h"
#include "px/api/v2board/invite_data.h"
#include "px/api/v2board/order.h"
#include "px/api/v2board/payment_method.h"
#include "px/api/v2board/plan.h"
#include "px/api/v2board/traffic_log.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "state/app_data.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kSessionCommandsLog = "pexora_lib::commands::auth::session";
// The panel's answers and the credentials keep the targets of their modules.
constexpr std::string_view kSessionPanelLog = "px_api::v2board";
constexpr std::string_view kSessionCredentialsLog = "pexora_lib::auth::credentials";

using px::api::CacheKey;

// The reply of every failure after the call context: E3003 with the error's
// reason, its chain logged under the label first (none for a failed save of
// the credentials).
px::AppError error_exit(std::optional<std::string_view> label, const px::AppError& error) {
  if (label) auth::log_error_chain(*label, error);
  return px::runtime_error_from(error);
}

std::string failure_text(const px::api::OrderedJson& body, std::string_view fallback) {
  return px::api::envelope_message_or(body, fallback);
}

// What differs between sign-in and registration. The views own no text, so they must point at
// literals or other static storage. request_label marks errors of the request and of the token
// check, user_label those of the profile fetch that follows.
struct PassportTexts {
  std::string_view path;
  std::string_view default_failure;
  std::string_view no_token;
  std::string_view no_auth_data;
  std::string_view request_label;
  std::string_view user_label;
};

constexpr PassportTexts kLogin{"/passport/auth/login",   "登录失败", "登录响应缺少 token",
                               "登录响应缺少 auth_data", "Login",    "Login:GetFullUser"};
constexpr PassportTexts kRegister{"/passport/auth/register", "注册失败", "注册响应缺少 token",
                                  "注册响应缺少 auth_data",  "Register", "Register:GetFullUser"};

// Errors leave here already logged and turned into E3003, so callers return them unchanged; a
// second error_exit would log the chain twice. A returned response is not yet a success: the
// caller still has to check its envelope.
std::expected<px::api::PanelResponse, px::AppError> passport_post(
    const px::api::ApiClient& client, std::string_view path, const nlohmann::json& body,
    std::optional<std::string_view> accept_language, std::string_view label) {
  auto headers =
      px::api::build_api_headers(std::nullopt, px::api::kJsonContentType, accept_language);
  auto response = px::api::api_request(client, px::api::HttpMethod::Post, path, headers, body);
  if (!response) return std::unexpected(error_exit(label, response.error()));
  return std::move(*response);
}

struct SessionTokens {
  std::string token;
  std::string auth_data;
};

// The session answer of sign-in and registration; refusals log the
// command's failure line.
std::expected<SessionTokens, px::AppError> read_session_answer(
    const px::api::PanelResponse& response, const PassportTexts& texts) {
  const px::api::OrderedJson* data = px::api::envelope_data(response);
  // No data means the panel refused. The reply then carries the panel's message, or
  // default_failure as the fallback.
  if (data == nullptr) {
    std::string text = failure_text(response.body, texts.default_failure);
    // Compares addresses, not contents, so callers must pass kLogin itself; a copy with the same
    // texts would log the registration line.
    if (&texts == &kLogin) {
      PX_WARN(kSessionPanelLog, "Login failed: {}", text);
    } else {
      PX_WARN(kSessionPanelLog, "[Register] Failed: status={}, error={}, body={}", response.status,
              text, response.body.dump());
    }
    return std::unexpected(px::AppError::e4004(std::move(text)));
  }
  // The order of the tests matters: a const JSON lookup does not insert an absent key, so contains
  // has to pass before the value is read. A token of 123 is refused like an absent one, because it
  // is not a string.
  if (!data->is_object() || !data->contains("token") || !(*data)["token"].is_string()) {
    return std::unexpected(px::AppError::e4004(std::string(texts.no_token)));
  }
  if (!data->contains("auth_data") || !(*data)["auth_data"].is_string()) {
    return std::unexpected(px::AppError::e4004(std::string(texts.no_auth_data)));
  }
  return SessionTokens{(*data)["token"].get<std::string>(),
                       (*data)["auth_data"].get<std::string>()};
}

std::expected<void, px::AppError> save_credentials(const state::AuthCredentials& credentials) {
  PX_INFO(kSessionCredentialsLog, "Saving credentials");
  // Loads the state file first, so discovery metadata and the record of
  // system changes are written back with the new sign-in.
  return state::set_credentials(credentials);
}

// Runs in a fixed order: read the tokens, save the credentials, fetch the profile. If the save
// fails, no profile is requested; if the profile fetch fails, the command reports an error
// although the credentials are already saved.
std::expected<app::Json, px::AppError> complete_sign_in(const px::api::ApiClient& client,
                                                        const px::api::PanelResponse& response,
                                                        const PassportTexts& texts) {
  auto tokens = read_session_answer(response, texts);
  if (!tokens) return std::unexpected(error_exit(texts.request_label, tokens.error()));
  // Only token may be moved out here, since auth_data is used again for the profile fetch below.
  state::AuthCredentials credentials =
      state::auth_credentials_new(std::move(tokens->token), tokens->auth_data);
  if (auto saved = save_credentials(credentials); !saved) {
    return std::unexpected(error_exit(std::nullopt, saved.error()));
  }
  auto user = px::api::fetch_user_info(client, tokens->auth_data);
  if (!user) return std::unexpected(error_exit(texts.user_label, user.error()));
  return user_json(*user);
}

// The confirmation answer: "data" exactly true.
bool confirmed(const px::api::PanelResponse& response) {
  const px::api::OrderedJson* data = px::api::envelope_data(response);
  // is_boolean comes before get, which throws on another type. A data value of 1 or "true"
  // therefore counts as not confirmed.
  return data != nullptr && data->is_boolean() && data->get<bool>();
}

void spawn_detached(std::function<void()> task) {
  if (px::Runtime* runtime = px::process_runtime()) {
    // The task is passed without a move, so it is still whole for the thread below if the runtime
    // does not take it.
    if (runtime->spawn(task)) return;
  }
  std::thread(std::move(task)).detach();
}

// Loads one cache entry in the background. T is the fetcher's result type, and counted asks for
// the number of items in the closing log line. The two texts are captured as views and read after
// the caller has returned, so they must be literals.
template <typename T>
void preload_one(CacheKey key, std::string_view loading, std::string_view loaded,
                 std::expected<T, px::AppError> (*fetcher)(px::api::PanelSession&), bool counted) {
  spawn_detached([key = std::move(key), loading, loaded, fetcher, counted] {
    // Nothing may escape this body: an exception leaving the function of a plain std::thread ends
    // the whole process.
    try {
      PX_DEBUG(kSessionCommandsLog, "{}", loading);
      // Stored only when no log-out or expired session cleared the cache
      // meanwhile: the previous account's data never comes back.
      const std::uint64_t epoch = px::api::cache_epoch();
      auto records = fetcher(auth::app_panel_session());
      // A failed fetch stores nothing, so whatever the cache holds under this key stays as it is.
      if (!records) return;
      if (!px::api::ApiCache::instance().set_if_epoch(key, *records, epoch)) return;
      // The size check at compile time lets one template serve records with and without size().
      // Three plans with counted set log "[Preload] Plans loaded (3 items)"; invite data passes
      // false and logs the plain text.
      if constexpr (requires { records->size(); }) {
        if (counted) {
          PX_INFO(kSessionCommandsLog, "{} ({} items)", loaded, records->size());
          return;
        }
      }
      PX_INFO(kSessionCommandsLog, "{}", loaded);
    } catch (...) {
      // A detached load has no one to report to.
    }
  });
}

void remove_if_present(const std::filesystem::path& path, std::string_view warning,
                       std::string_view success) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is removed.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return;  // no metadata: nothing to remove
  // The error code decides, not the returned bool: a file that vanished since the check above
  // gives false without an error and passes as removed.
  if (std::filesystem::remove(path, ec); ec) {
    PX_WARN(kSessionCommandsLog, "{}{}", warning, ec.message());
    return;
  }
  if (!success.empty()) PX_INFO(kSessionCommandsLog, "{}", success);
}

}  // namespace

app::Json user_json(const px::api::User& user) {
  // Goes through text and back, so the reply holds exactly the fields that serialize_user writes.
  return app::Json::parse(px::api::serialize_user(user));
}

std::expected<app::Json, px::AppError> get_user_info() {
  auto user = auth::get_cached_user_info();
  if (!user) return std::unexpected(std::move(user.error()));
  return user_json(*user);
}

std::expected<app::Json, px::AppError> refresh_user_info() {
  // Dropped before the read, so the old entry cannot answer it. If the read then fails, the old
  // entry is gone all the same.
  px::api::cache_invalidate(CacheKey::user_info());
  return get_user_info();
}

// Asks the panel with the stored credentials under the session_check timeout. False covers no
// credentials, no client and any failed fetch alike, so it does not prove that the panel rejected
// the session.
bool check_session() {
  auto credentials = state::load_credentials();
  if (!credentials) return false;
  auto client = auth::panel_api_context(px::api::panel_timeouts().session_check);
  if (!client) return false;
  const bool valid = px::api::fetch_user(*client, credentials->auth_data).has_value();
  PX_DEBUG(kSessionCommandsLog, "Session check: {}", valid);
  return valid;
}

// Tells only whether credentials can be loaded; check_session is the one that tries them on the
// panel.
bool has_credentials() {
  return state::load_credentials().has_value();
}

app::Json get_current_api_url() {
  auto active = px::api::get_active_api();
  // With no active API the reply is JSON null, not an error or an empty string.
  if (!active) return app::Json(nullptr);
  return app::Json(active->best_api);
}

std::expected<app::Json, px::AppError> login(std::string email, std::string password) {
  PX_INFO(kSessionCommandsLog, "Login attempt for: {}", email);
  auto client = auth::panel_api_context(px::api::panel_timeouts().request);
  // Passed on as it is; only failures after this point are turned into E3003.
  if (!client) return std::unexpected(std::move(client.error()));
  nlohmann::json body = nlohmann::json::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  PX_INFO(kSessionPanelLog, "Login request to: {}",
          px::api::direct_request_url(*client, kLogin.path));
  auto response = passport_post(*client, kLogin.path, body, px::api::kLoginAcceptLanguage,
                                kLogin.request_label);
  if (!response) return std::unexpected(std::move(response.error()));
  PX_INFO(kSessionPanelLog, "Login response status: {}", response->status);
  auto user = complete_sign_in(*client, *response, kLogin);
  // The address is read from the body because email was moved into it above; passport_post takes
  // the body as const and leaves it intact.
  if (user)
    PX_INFO(kSessionCommandsLog, "Login successful for: {}", body["email"].get<std::string>());
  return user;
}

std::expected<app::Json, px::AppError> register_account(std::string email, std::string password,
                                                        std::string email_code,
                                                        std::optional<std::string> invite_code) {
  PX_INFO(kSessionCommandsLog, "Register attempt for: {}", email);
  auto client = auth::panel_api_context(px::api::panel_timeouts().request);
  if (!client) return std::unexpected(std::move(client.error()));
  nlohmann::json body = nlohmann::json::object();
  // Copied, not moved, as the success line at the end still logs it.
  body["email"] = email;
  body["email_code"] = std::move(email_code);
  // Without an invite code the key is left out altogether instead of being sent as null. An empty
  // string still counts as a code and is sent.
  if (invite_code) body["invite_code"] = std::move(*invite_code);
  body["password"] = std::move(password);
  auto response =
      passport_post(*client, kRegister.path, body, std::nullopt, kRegister.request_label);
  if (!response) return std::unexpected(std::move(response.error()));
  auto user = complete_sign_in(*client, *response, kRegister);
  if (user) PX_INFO(kSessionCommandsLog, "Register successful for: {}", email);
  return user;
}

std::expected<void, px::AppError> send_email_verify(std::string email) {
  PX_INFO(kSessionCommandsLog, "Sending email verification to: {}", email);
  auto client = auth::panel_api_context(px::api::panel_timeouts().request);
  if (!client) return std::unexpected(std::move(client.error()));
  nlohmann::json body = nlohmann::json::object();
  body["email"] = email;
  auto response = passport_post(*client, "/passport/comm/sendEmailVerify", body, std::nullopt,
                                "SendEmailVerify");
  if (!response) return std::unexpected(std::move(response.error()));
  // An answer from the panel is not enough; only data equal to true means success, and anything
  // else becomes an error with the panel's message or the fallback text.
  if (!confirmed(*response)) {
    std::string text = failure_text(response->body, "发送验证码失败");
    PX_WARN(kSessionPanelLog, "[SendEmailVerify] Failed: status={}, error={}, body={}",
            response->status, text, response->body.dump());
    return std::unexpected(error_exit("SendEmailVerify", px::AppError::e4004(std::move(text))));
  }
  PX_INFO(kSessionCommandsLog, "Email verification sent to: {}", email);
  return {};
}

// Sends the new password with the emailed code and waits for the same confirmation as
// send_email_verify. It does not sign the user in: no tokens are read and no credentials saved.
std::expected<void, px::AppError> reset_password(std::string email, std::string password,
                                                 std::string email_code) {
  PX_INFO(kSessionCommandsLog, "Password reset attempt for: {}", email);
  auto client = auth::panel_api_context(px::api::panel_timeouts().request);
  if (!client) return std::unexpected(std::move(client.error()));
  nlohmann::json body = nlohmann::json::object();
  body["email"] = email;
  body["email_code"] = std::move(email_code);
  body["password"] = std::move(password);
  auto response =
      passport_post(*client, "/passport/auth/forget", body, std::nullopt, "ResetPassword");
  if (!response) return std::unexpected(std::move(response.error()));
  if (!confirmed(*response)) {
    return std::unexpected(error_exit(
        "ResetPassword", px::AppError::e4004(failure_text(response->body, "重置密码失败"))));
  }
  PX_INFO(kSessionCommandsLog, "Password reset successful for: {}", email);
  return {};
}

// Cleans up as far as it can: failures to delete files are only logged, and the result depends on
// clearing the credentials alone. When that last step fails, the cache and files have already been
// dealt with.
std::expected<void, px::AppError> logout() {
  PX_INFO(kSessionCommandsLog, "Logging out");
  // Stopped before the cache is cleared, so that the periodic refresh does not go on working for
  // the account being signed out. Clearing the cache then also makes running preloads discard
  // their results.
  auth::stop_user_refresh();
  px::api::cache_clear();
  if (auto removed = remove_subscription_file(); !removed) {
    PX_WARN(kSessionCommandsLog, "Failed to delete subscription file during logout: {}",
            removed.error().reason());
  }
  // Without a data directory both deletions are skipped and the log-out goes on.
  if (auto dir = px::app_data_dir()) {
    remove_if_present(*dir / "runtime.yaml",
                      "Failed to delete runtime config during logout: ", "Deleted runtime.yaml");
    remove_if_present(*dir / "custom_rules.json",
                      "Failed to delete custom rules during logout: ", "");
  }
  PX_DEBUG(kSessionCredentialsLog, "Deleting credentials");
  // clear_credentials loads the state file before it writes it back, so a
  // log-out that comes first in the process keeps the discovery metadata
  // and the record of system changes.
  if (auto cleared = state::clear_credentials(); !cleared) {
    return std::unexpected(px::runtime_error_from(cleared.error()));
  }
  PX_INFO(kSessionCommandsLog, "Logout successful - all user data cleaned");
  return {};
}

// Returns once the loads are started and does not wait for them, so callers cannot count on a
// filled cache. The loads are independent and may finish in any order.
void preload_user_data() {
  PX_INFO(kSessionCommandsLog, "[Preload] Starting user data preload...");
  // Checked once up front, so that without credentials no load is started at all.
  if (!state::load_credentials()) {
    PX_WARN(kSessionCommandsLog, "[Preload] Not logged in, skipping");
    return;
  }
  preload_one<std::vector<px::api::Plan>>(CacheKey::plans(), "[Preload] Loading plans...",
                                          "[Preload] Plans loaded", px::api::fetch_plan_list, true);
  preload_one<px::api::InviteData>(CacheKey::invite_info(), "[Preload] Loading invite info...",
                                   "[Preload] Invite info loaded", px::api::fetch_invite_data,
                                   false);
  preload_one<std::vector<px::api::TrafficLog>>(
      CacheKey::traffic_log(), "[Preload] Loading traffic log...", "[Preload] Traffic log loaded",
      px::api::fetch_traffic_log, true);
  preload_one<std::vector<px::api::PaymentMethod>>(
      CacheKey::payment_methods(), "[Preload] Loading payment methods...",
      "[Preload] Payment methods loaded", px::api::fetch_payment_methods, true);
  preload_one<std::vector<px::api::OrderDetail>>(CacheKey::orders(), "[Preload] Loading orders...",
                                                 "[Preload] Orders loaded",
                                                 px::api::fetch_order_list, true);
  PX_INFO(kSessionCommandsLog, "[Preload] Preload tasks spawned");
}

}  // namespace pexora::commands
