/*
 * Starts, stops, restarts, checks and reloads the proxy core, and answers questions about its
 * state. The process and the API endpoint belong to the shared core manager; these functions order
 * its calls and keep the application's connected flag and the status emitter in step with it.
 * Start, restart and reload share a path: find the binary and the configuration, let the core
 * itself check that file, and only then touch the process. An early return on failure thus leaves
 * the connected flag and the announced status as they were.
 */
#include "commands/core/core_commands.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/api/controller_client.h"
#include "core/api/proxies.h"
#include "core/controller_secret.h"
#include "core/geodata.h"
#include "core/locate.h"
#include "core/manager.h"
#include "core/prepare.h"
#include "core/reload.h"
#include "events/status.h"
#include "platform/process.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "state/app_state.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kCoreCommandsLog = "pexora_lib::commands::core";

namespace fs = std::filesystem;
using app::Json;
using px::AppError;
using Clock = std::chrono::steady_clock;

std::string quoted(const fs::path& p) {
  return px::debug_quoted(p.string());
}

// The secret the generated configurations give the controller, for a file
// that cannot be read for its own.
std::optional<std::string> current_secret() {
  // An empty stored secret means that none is set, and is passed on as absent instead of as an
  // empty credential.
  std::string secret = core::controller_secret();
  if (secret.empty()) return std::nullopt;
  return secret;
}

// Shared by the plain and the forced reload, which differ only in the flag handed to
// reload_running_core and in the log text. The file is checked first, so a rejected configuration
// never reaches the running core.
std::expected<void, app::Rejection> reload(bool force) {
  PX_INFO(kCoreCommandsLog, "{}",
          force ? "Force reloading Mihomo config..." : "Reloading Mihomo config...");
  // The controller stays where the core was started: a reload never moves
  // it, whatever the file says now.
  const std::shared_ptr<core::CoreManager> manager = core::core_manager();
  auto config = core::resolve_core_config_path();
  if (!config) return std::unexpected(px::runtime_error_from(config.error()));
  auto executable = core::find_core_binary();
  if (!executable) return std::unexpected(px::runtime_error_from(executable.error()));
  // Comes before the check because the check runs the core with the configuration's directory as
  // its home, where it looks for its geodata.
  core::place_geodata_for(*config);
  if (auto checked =
          run_core_config_check(*executable, *config, core::core_manager()->config_check_timeout());
      !checked) {
    // The verdict is passed on as plain text for the page, whereas failures of the steps around it
    // are wrapped as application errors.
    return std::unexpected(app::Rejection(std::move(checked.error())));
  }
  if (auto reloaded = core::reload_running_core(*manager, *config, force); !reloaded) {
    return std::unexpected(px::runtime_error_from(reloaded.error()));
  }
  PX_INFO(kCoreCommandsLog, "{}",
          force ? "Mihomo config force reloaded" : "Mihomo config reloaded");
  return {};
}

// The core a command started is watched from now on: one that dies by
// itself is noticed and restarted, whether or not the front end asked for
// status events. After the announcement, so that the first round does not
// report the start again.
void watch_started_core() {
  events::StatusEmitter::instance().watch_core();
}

}  // namespace

void emit_core_status_event(bool running) {
  events::StatusEmitter::instance().announce_core_status(running);
}

// Runs the core binary once as a separate process and judges by its exit. There are four outcomes,
// tested in order: it could not be run, it ran out of time, it exited with 0, or anything else,
// which is a rejection. Only the third is success.
std::expected<void, std::string> run_core_config_check(const fs::path& executable,
                                                       const fs::path& config,
                                                       std::chrono::milliseconds timeout) {
  PX_INFO(kCoreCommandsLog, "Validating config with Mihomo core: binary={}, config={}",
          quoted(executable), quoted(config));
  platform::ProcessSpec spec;
  spec.program = executable;
  // -t makes the core test the configuration and exit, -d sets its home directory and -f names the
  // file. Arguments are passed as a list, so paths with spaces need no quoting.
  spec.args = {"-t", "-d", core::config_directory(config).string(), "-f", config.string()};
  auto ran = platform::run_process(spec, timeout);
  if (!ran) {
    std::string text = fmt::format("配置验证执行失败: {}", ran.error());
    PX_ERROR(kCoreCommandsLog, "{}", text);
    return std::unexpected(std::move(text));
  }
  // Tested before the exit code, so that a run cut short is reported as a timeout and not as a
  // verdict on the file.
  if (ran->timed_out) {
    PX_ERROR(kCoreCommandsLog, "{}", kConfigCheckTimeoutText);
    return std::unexpected(std::string(kConfigCheckTimeoutText));
  }
  // The code may be absent when the process did not end by exiting; that counts as a failure,
  // never as 0.
  const std::optional<int>& code = ran->termination.exit_code;
  if (code && *code == 0) {
    PX_INFO(kCoreCommandsLog, "Config validation passed ✓");
    return {};
  }
  // Standard error is preferred, and standard output is used only when the former yields no text.
  // When both are empty, the message falls back to the exit code.
  std::string detail = core::core_output_text(ran->stderr_text);
  if (detail.empty()) detail = core::core_output_text(ran->stdout_text);
  PX_ERROR(kCoreCommandsLog,
           "Config validation FAILED: exit_code={}, stderr_len={}, stdout_len={}, detail={}",
           core::optional_text(code), ran->stderr_bytes, ran->stdout_bytes, detail);
  if (!detail.empty()) return std::unexpected(fmt::format("配置文件验证失败: {}", detail));
  return std::unexpected(
      fmt::format("配置文件验证失败 (exit_code={}，无错误输出)", core::optional_text(code)));
}

std::expected<Json, app::Rejection> start_core(AppState& state) {
  PX_INFO(kCoreCommandsLog, "=== Starting Mihomo core ===");
  auto manager = core::core_manager();
  auto executable = core::find_core_binary();
  if (!executable) {
    PX_ERROR(kCoreCommandsLog, "Failed to find Mihomo binary: {}", executable.error().reason());
    return std::unexpected(px::runtime_error_from(executable.error()));
  }
  PX_INFO(kCoreCommandsLog, "Found Mihomo binary at: {}", quoted(*executable));
  // May regenerate the configuration or write a default one, so the path to use is the one
  // returned here. Its error is already an application error and is passed on without another
  // wrapping.
  auto config = core::prepare_core_start();
  if (!config) return std::unexpected(std::move(config.error()));
  PX_INFO(kCoreCommandsLog, "Using config: {}", quoted(*config));
  // The core answers with the file's own secret, which a file kept from an
  // earlier run may hold in place of the one stored now.
  core::ConfigController controller = core::read_config_controller(*config);
  PX_INFO(kCoreCommandsLog, "Using controller port from config: {}", controller.port);
  // A file that was read decides the secret even if it holds none; the stored secret is used only
  // when the file could not be read. Endpoint and path are set before the check, so a rejected
  // file leaves the manager pointing at it.
  manager->set_api_endpoint(core::controller_base_url(controller.port),
                            controller.read ? std::move(controller.secret) : current_secret());
  manager->set_config_path(*config);
  if (auto checked =
          run_core_config_check(*executable, *config, core::core_manager()->config_check_timeout());
      !checked) {
    return std::unexpected(app::Rejection(std::move(checked.error())));
  }
  PX_INFO(kCoreCommandsLog, "Starting Mihomo process...");
  if (auto started = manager->start_process(*executable, *config); !started) {
    PX_ERROR(kCoreCommandsLog, "Failed to start Mihomo process: {}", started.error().reason());
    return std::unexpected(px::runtime_error_from(started.error()));
  }
  PX_INFO(kCoreCommandsLog, "Mihomo process started successfully");
  // Set only once the process has started, so the failures above leave the flag untouched.
  state.set_connected(true);
  PX_INFO(kCoreCommandsLog, "App state updated: connected = true");
  // Read once after the start, so the announced state and the returned record come from the same
  // reading.
  core::CoreStatus status = manager->status();
  PX_INFO(kCoreCommandsLog, "Core status: {}", core::debug_string(status));
  emit_core_status_event(status.running);
  PX_INFO(kCoreCommandsLog, "Emitted core status change event");
  watch_started_core();
  PX_INFO(kCoreCommandsLog, "=== Mihomo core started successfully ===");
  return core::to_json(status);
}

std::expected<Json, AppError> stop_core(AppState& state) {
  PX_INFO(kCoreCommandsLog, "=== Stopping Mihomo core ===");
  auto manager = core::core_manager();
  // A failed stop returns here with the flag, the announcement and the watch unchanged, so a core
  // that is still running goes on being watched.
  if (auto stopped = manager->stop(); !stopped) {
    PX_ERROR(kCoreCommandsLog, "Failed to stop Mihomo process: {}", stopped.error().reason());
    return std::unexpected(px::runtime_error_from(stopped.error()));
  }
  PX_INFO(kCoreCommandsLog, "Mihomo process stopped successfully");
  state.set_connected(false);
  core::CoreStatus status = manager->status();
  emit_core_status_event(status.running);
  // Ends the watch that start_core or restart_core began, since a core stopped on request is not
  // to be brought back.
  events::StatusEmitter::instance().unwatch_core();
  PX_INFO(kCoreCommandsLog, "=== Mihomo core stopped ===");
  return core::to_json(status);
}

// Unlike start_core, this takes the resolved configuration as it stands: it does not regenerate it
// and does not set the manager's endpoint or path itself.
std::expected<Json, app::Rejection> restart_core(AppState& state) {
  PX_INFO(kCoreCommandsLog, "=== Restarting Mihomo core ===");
  auto manager = core::core_manager();
  auto executable = core::find_core_binary();
  if (!executable) {
    PX_ERROR(kCoreCommandsLog, "Failed to find Mihomo binary: {}", executable.error().reason());
    return std::unexpected(px::runtime_error_from(executable.error()));
  }
  auto config = core::resolve_core_config_path();
  if (!config) {
    PX_ERROR(kCoreCommandsLog, "Failed to get config path: {}", config.error().reason());
    return std::unexpected(px::runtime_error_from(config.error()));
  }
  core::place_geodata_for(*config);
  // The check precedes the restart so that a rejected file leaves the running process alone.
  if (auto checked =
          run_core_config_check(*executable, *config, core::core_manager()->config_check_timeout());
      !checked) {
    return std::unexpected(app::Rejection(std::move(checked.error())));
  }
  if (auto restarted = manager->restart(*executable, *config); !restarted) {
    PX_ERROR(kCoreCommandsLog, "Failed to restart Mihomo process: {}", restarted.error().reason());
    return std::unexpected(px::runtime_error_from(restarted.error()));
  }
  state.set_connected(true);
  core::CoreStatus status = manager->status();
  emit_core_status_event(status.running);
  watch_started_core();
  PX_INFO(kCoreCommandsLog, "=== Mihomo core restarted ===");
  return core::to_json(status);
}

Json get_core_status() {
  return core::to_json(core::core_manager()->status());
}

bool check_core_alive() {
  return core::core_manager()->is_healthy();
}

// Any failure of the health request gives null, so the caller cannot tell a stopped core from one
// that does not answer.
Json get_core_version() {
  auto version = core::api::core_health_check(core::core_manager()->api_client());
  if (!version) return nullptr;
  return version->version;
}

bool wait_api_ready(std::optional<std::uint64_t> timeout_ms) {
  // The cap keeps the arithmetic in range: a huge request would turn negative in the signed cast
  // or overflow when compared in nanoseconds. 2^40 ms is about 1.1e18 ns, under the signed 64-bit
  // limit of about 9.2e18.
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      timeout_ms.value_or(kDefaultApiReadyTimeoutMs), std::uint64_t{1} << 40)));
  const Clock::time_point start = Clock::now();
  auto manager = core::core_manager();
  // The caller may go away (the bridge's client hung up): the wait ends then.
  const std::stop_token stop = app::current_stop_token();
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  for (;;) {
    // A fresh copy each time follows a change of endpoint during the wait.
    if (core::api::core_health_check(manager->api_client())) {
      PX_INFO(kCoreCommandsLog, "Mihomo API ready after {}",
              px::log::format_duration(Clock::now() - start));
      return true;
    }
    // Tested after the request, so even a timeout of 0 gets one attempt. With 500 ms and instant
    // answers, attempts fall at about 0, 200, 400 and 600 ms, and the last one ends the wait.
    if (Clock::now() - start >= timeout) break;
    std::unique_lock lock(pause_mutex);
    // Nothing notifies this condition and its predicate is always false, so it serves as a sleep
    // that a stop request can interrupt; a plain sleep would hold on for the whole interval.
    pause.wait_for(lock, stop, kApiReadyPollInterval, [] { return false; });
    // The wait's own result is false for an elapsed interval and for a stop alike, so the token is
    // asked directly.
    if (stop.stop_requested()) {
      PX_INFO(kCoreCommandsLog, "Mihomo API wait cancelled after {}",
              px::log::format_duration(Clock::now() - start));
      return false;
    }
  }
  PX_WARN(kCoreCommandsLog, "Mihomo API not ready after {}",
          px::log::format_duration(Clock::now() - start));
  return false;
}

// Checks the file without touching the running core. Lookup failures are returned as the bare
// reason text, not wrapped as in reload.
std::expected<std::string, app::Rejection> validate_config() {
  auto executable = core::find_core_binary();
  if (!executable) {
    PX_ERROR(kCoreCommandsLog, "Failed to find Mihomo binary for validation: {}",
             executable.error().reason());
    return std::unexpected(app::Rejection(executable.error().reason()));
  }
  auto config = core::resolve_core_config_path();
  if (!config) {
    PX_ERROR(kCoreCommandsLog, "Failed to get config path for validation: {}",
             config.error().reason());
    return std::unexpected(app::Rejection(config.error().reason()));
  }
  core::place_geodata_for(*config);
  if (auto checked =
          run_core_config_check(*executable, *config, core::core_manager()->config_check_timeout());
      !checked) {
    return std::unexpected(app::Rejection(std::move(checked.error())));
  }
  return std::string(kConfigValidText);
}

std::expected<void, app::Rejection> reload_config() {
  return reload(false);
}

std::expected<void, app::Rejection> force_reload_config() {
  return reload(true);
}

// Compares no delays itself: it reports the choice a url-test group has already made. A core that
// is not running gives null without a request, while a failed request is an error.
std::expected<Json, AppError> get_fastest_node() {
  auto manager = core::core_manager();
  if (!manager->status().running) return Json(nullptr);
  auto read = core::api::get_core_proxies(manager->api_client());
  if (!read) return std::unexpected(px::runtime_error_from(read.error()));
  const auto& proxies = read->proxies;
  for (const auto& [key, group] : proxies) {
    // Lower-casing lets "URLTest" match as "urltest"; the hyphenated spelling is accepted too. A
    // group without a current selection is passed over and the search goes on.
    std::string type = px::unicode_lower(group.type);
    if ((type != "url-test" && type != "urltest") || !group.now) continue;
    // The pick's own history when the core lists it, else the group's.
    auto node = proxies.find(*group.now);
    const auto& history = node != proxies.end() ? node->second.history : group.history;
    Json out = Json::object();
    out["name"] = *group.now;
    // The last history entry is used. A group "Auto" whose pick "A" has 120 and then 85 gives name
    // "A", delay 85, group "Auto". A listed pick with an empty history gives a null delay, even if
    // the group has entries.
    out["delay"] = history.empty() ? Json(nullptr) : Json(history.back().delay);
    out["group"] = key;
    return out;
  }
  return Json(nullptr);
}

}  // namespace pexora::commands
