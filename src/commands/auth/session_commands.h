// Who is signed in: the cached user record, the session check, sign-in,
// registration, verification code, password reset, log-out and the preload
// of the account pages' data.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/command.h"
#include "px/api/v2board/user.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

std::expected<app::Json, px::AppError> get_user_info();
std::expected<app::Json, px::AppError> refresh_user_info();
bool check_session();
bool has_credentials();
app::Json get_current_api_url();

std::expected<app::Json, px::AppError> login(std::string email, std::string password);
std::expected<app::Json, px::AppError> register_account(std::string email, std::string password,
                                                        std::string email_code,
                                                        std::optional<std::string> invite_code);
std::expected<void, px::AppError> send_email_verify(std::string email);
std::expected<void, px::AppError> reset_password(std::string email, std::string password,
                                                 std::string email_code);

std::expected<void, px::AppError> logout();
void preload_user_data();

app::Json user_json(const px::api::User& user);

}  // namespace pexora::commands
