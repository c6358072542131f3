// The front end's proxy-core commands: start, stop, restart, status and
// readiness, the configuration check and reload, and the fastest node.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/args.h"
#include "app/command.h"
#include "core/manager.h"
#include "px/utils/app_error.h"

namespace pexora {
struct AppState;
}

namespace pexora::commands {

inline constexpr std::string_view kConfigValidText = "配置验证通过";
inline constexpr std::string_view kConfigCheckTimeoutText = "配置验证超时 (10s)，核心可能异常";
inline constexpr std::uint64_t kDefaultApiReadyTimeoutMs = 5'000;
inline constexpr std::chrono::milliseconds kApiReadyPollInterval{200};

// Lets the core judge a configuration file with "-t" within the timeout
// (the commands take the process-wide manager's): success, or the text for
// the user.
std::expected<void, std::string> run_core_config_check(
    const std::filesystem::path& executable, const std::filesystem::path& config,
    std::chrono::milliseconds timeout = core::kConfigCheckTimeout);

// Tells the front end and the status emitter that the core was started,
// stopped or restarted, so that the emitter neither repeats the news nor
// takes an ordered stop for a crash.
void emit_core_status_event(bool running);

// The failure of an operation they call is an E3003 around its error; the
// core's verdict on the configuration reaches the page as the plain text of
// run_core_config_check.
std::expected<app::Json, app::Rejection> start_core(AppState& state);
std::expected<app::Json, px::AppError> stop_core(AppState& state);
std::expected<app::Json, app::Rejection> restart_core(AppState& state);

app::Json get_core_status();
bool check_core_alive();
app::Json get_core_version();
bool wait_api_ready(std::optional<std::uint64_t> timeout_ms);

// Every failure as a plain text: the lower error's reason or the verdict.
std::expected<std::string, app::Rejection> validate_config();
std::expected<void, app::Rejection> reload_config();
std::expected<void, app::Rejection> force_reload_config();

// {"name","delay","group"} of the first url-test group with a selection, or
// null.
std::expected<app::Json, px::AppError> get_fastest_node();

}  // namespace pexora::commands
