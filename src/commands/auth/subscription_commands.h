// The signed-in user's subscription: downloaded from the user's subscribe
// URL into the subscription file, read, tested, located and deleted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

// Scheme, host and port of base; path, query and fragment of source.
std::optional<std::string> rebase_url(std::string_view source, std::string_view base);
// The path and query of a URL (the fragment dropped), or none.
std::optional<std::string> url_path_and_query(std::string_view url);
// Why a downloaded body cannot be the subscription (empty, not YAML, or not
// a mapping such as the panel's Base64 form), or none when it can.
std::optional<std::string> subscription_content_error(std::string_view text);

std::expected<app::Json, px::AppError> fetch_and_save_subscription();
std::expected<app::Json, px::AppError> load_subscription();
bool check_subscription_exists();
std::string get_subscription_path();
std::expected<void, px::AppError> delete_subscription_file();

// The removal step that log-out shares; a missing file is success.
std::expected<void, px::AppError> remove_subscription_file();

}  // namespace pexora::commands
