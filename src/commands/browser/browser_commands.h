// The in-app browser's commands: the window, navigation, configuration,
// browsing sessions, proxy checks, page scripts and external links.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/args.h"
#include "browser/browser_records.h"
#include "px/utils/app_error.h"
#include "state/app_state.h"

namespace pexora::app {
template <>
struct RecordReader<state::BrowserConfig> {
  static constexpr std::string_view name = "BrowserConfig";
  static constexpr bool accepts_list = true;
  static std::expected<state::BrowserConfig, std::string> read(const Json& v) {
    return browser::config_from_json(v);
  }
};
}  // namespace pexora::app

namespace pexora::commands {

std::expected<std::string, px::AppError> open_browser(AppState& state,
                                                      std::optional<std::string> url);
void close_browser(AppState& state, std::optional<bool> clear_session);
app::Json get_browser_status(AppState& state);
bool is_browser_open(AppState& state);

std::expected<void, px::AppError> browser_navigate(AppState& state, std::string url);
std::expected<std::string, px::AppError> browser_get_url(AppState& state);
std::expected<void, px::AppError> browser_refresh(AppState& state);
std::expected<void, px::AppError> browser_go_back(AppState& state);
std::expected<void, px::AppError> browser_go_forward(AppState& state);

app::Json get_browser_config(AppState& state);
void update_browser_config(AppState& state, state::BrowserConfig config);
void update_browser_proxy_port(AppState& state, std::uint16_t port);

app::Json get_browser_session(AppState& state);
app::Json get_browser_session_history(AppState& state);
void clear_browser_session_history(AppState& state);
app::Json clear_browser_session(AppState& state,
                                std::optional<std::vector<std::string>> data_types);

app::Json check_proxy(std::string host, std::uint16_t port);
app::Json check_browser_proxy(AppState& state);
// true, or the BrowserError as a key-sorted map.
std::expected<bool, app::Rejection> check_browser_ready(AppState& state);
app::Json get_browser_not_open_error();
app::Json get_proxy_unavailable_error(std::optional<std::string> details);

std::expected<void, px::AppError> browser_execute_script(AppState& state, std::string script);
// Fails with a plain text: an address that is not http or https, or has no
// host, or an opener that could not be started or reported a failure.
std::expected<void, app::Rejection> open_external_url(std::string url);

}  // namespace pexora::commands
