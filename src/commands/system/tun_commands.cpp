/*
 * Connects the TUN commands to the rest of the program along two separate paths. Toggle and status
 * go to one process-wide switch, which reaches the settings, the helper service, the core manager
 * and the event emitters through the mediator defined here. Enable and disable leave that switch
 * alone: enabling first makes sure of administrator rights through an elevation interface, and
 * both then set a flag on the TUN manager. The second path writes log lines under two targets.
 */
#include "commands/system/tun_commands.h"

#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/api/controller_client.h"
#include "core/locate.h"
#include "core/manager.h"
#include "core/runtime_config.h"
#include "events/event_names.h"
#include "events/status.h"
#include "events/traffic.h"
#include "platform/elevation.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "service/client.h"
#include "service/control.h"
#include "system/blocking_task.h"
#include "system/tun_state.h"
#include "system/tun_switch.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kTunCommandsLog = "pexora_lib::commands::system::tun";

namespace fs = std::filesystem;
using px::AppError;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kServiceEmitterIntervalMs = 1'000;
constexpr std::chrono::seconds kSlowTunCleanup{3};

std::string duration_text(Clock::duration d) {
  return px::log::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Loads the whole settings record, changes tun.enable alone and saves it again, so the other
// settings keep their stored values. Load and save faults are turned into runtime errors with
// their display text, while a manager that cannot be had returns its own error as it is.
std::expected<void, AppError> store_tun_choice(bool enable) {
  using namespace px::config::settings;
  // The lock is held from the load to the save. Without it, another command using the same lock
  // could save in between, and its change would be overwritten by the older record loaded here.
  std::lock_guard lock(settings_operation_lock());
  auto manager = settings_manager_for_command();
  if (!manager) return std::unexpected(manager.error());
  auto settings = manager->load_settings();
  if (!settings) return std::unexpected(px::runtime_error_with_display(settings.error()));
  settings->tun.enable = enable;
  if (auto saved = manager->save_settings_file(*settings); !saved) {
    return std::unexpected(px::runtime_error_with_display(saved.error()));
  }
  return {};
}

// The inner steps of the TUN record log under their own target.
namespace inner {
constexpr std::string_view kTunStepsLog = "pexora_lib::system::tun";

bool is_elevated_blocking(TunElevation& elevation) {
  return elevation.is_administrator();
}

// A prompt that could not be launched and one that ended with a non-zero exit code both give
// E2001, but with different texts. For example, exit code 1 gives the permission text, while 0
// counts as consent.
std::expected<void, AppError> request_elevation_blocking(TunElevation& elevation) {
  auto code = elevation.request_prompt();
  if (!code) {
    return std::unexpected(
        AppError::e2001(fmt::format("Failed to request elevation: {}", code.error())));
  }
  if (*code != 0) return std::unexpected(AppError::e2001("E2001: Permission denied"));
  return {};
}

void log_info(std::string_view text) {
  PX_INFO(kTunStepsLog, "{}", text);
}
void log_warn(std::string_view text) {
  PX_WARN(kTunStepsLog, "{}", text);
}
}  // namespace inner

// Forwards to the platform layer. Because enable_tun_mode_with sees only the interface, it can run
// the same steps with another implementation of the two answers.
class SystemElevation final : public TunElevation {
 public:
  bool is_administrator() override { return platform::is_administrator(); }
  std::expected<int, std::string> request_prompt() override {
    return platform::request_elevation_prompt();
  }
};

// The commands' first and last lines go out under both targets.
void log_twice(std::string_view text) {
  PX_INFO(kTunCommandsLog, "{}", text);
  inner::log_info(text);
}

// The switch's parts as the program has them.
class ProgramTunParts final : public system::TunSwitch::Mediator {
 public:
  std::expected<void, AppError> store_choice(bool enable) override {
    return store_tun_choice(enable);
  }
  std::expected<void, AppError> generate_runtime_config() override {
    return core::generate_runtime_config();
  }
  std::expected<fs::path, AppError> data_dir() override { return px::app_data_dir(); }

  service::ServiceStatus query_service() override {
    return service::service_control().query_status();
  }
  std::expected<void, std::string> install_service() override {
    return service::service_control().install();
  }
  std::expected<void, std::string> uninstall_service() override {
    return service::service_control().uninstall();
  }
  std::expected<void, std::string> start_service() override {
    return service::service_control().start();
  }
  std::expected<void, std::string> stop_service() override {
    return service::service_control().stop();
  }
  std::expected<void, std::string> wait_for_ipc() override {
    // The wait uses the core manager's own service client instead of creating one here.
    return service::wait_for_service_ipc(*core::core_manager()->service_client());
  }

  std::expected<fs::path, AppError> locate_core() override { return core::locate_core_binary(); }
  std::shared_ptr<core::CoreManager> manager() override { return core::core_manager(); }
  void update_traffic_emitter(const core::api::CoreApiClient& client) override {
    // Only the base URL is logged; the secret goes into the emitter's configuration and not into
    // the line.
    PX_INFO(kTunCommandsLog, "Updating traffic emitter with API base: {}", client.base_url);
    events::EmitterConfig config;
    config.api_base_url = client.base_url;
    config.api_secret = client.secret;
    config.interval_ms = kServiceEmitterIntervalMs;
    events::TrafficEmitter::instance().configure(std::move(config));
  }
  void watch_core() override { events::StatusEmitter::instance().watch_core(); }
  // A failed request gives nullopt and a warning, not false, so that an unknown state stays
  // distinct from a device that is off.
  std::optional<bool> core_tun_enabled(const core::api::CoreApiClient& client) override {
    auto configs = core::api::api_get_configs(client);
    if (!configs) {
      PX_WARN(kTunCommandsLog, "Could not read the core's TUN state: {}", configs.error().reason());
      return std::nullopt;
    }
    return configs->tun_enable;
  }
  std::expected<void, std::string> emit_status(bool enabled) override {
    return app::try_emit_event(events::kTunStatusChanged, app::Json{{"enabled", enabled}});
  }
  void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

// Built once and never freed, like the core manager it drives.
system::TunSwitch& tun_switch() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. Both objects come from plain new, so no destructor runs at exit and the reference
  // stays valid while other code shuts down.
  static auto* tun = new system::TunSwitch(*new ProgramTunParts);
  return *tun;
}

}  // namespace

std::expected<bool, AppError> toggle_tun_mode(bool enable) {
  return tun_switch().toggle(enable);
}

bool get_tun_status() {
  return tun_switch().status();
}

std::expected<void, AppError> enable_tun_mode() {
  SystemElevation elevation;
  return enable_tun_mode_with(elevation);
}

// Runs the rights check and, when it says no, the prompt through the blocking pool. The record is
// set only after these steps have passed, so each early return leaves it as it was. Both lambdas
// hold elevation by reference, so the caller's object must outlive the work on the pool.
std::expected<void, AppError> enable_tun_mode_with(TunElevation& elevation) {
  log_twice("Enabling TUN mode...");
  // A lost task and a refused prompt both reach the page as the display
  // text of their error.
  auto elevated = system::on_blocking_pool<bool>(
      [&elevation] { return inner::is_elevated_blocking(elevation); });
  if (!elevated) return std::unexpected(px::runtime_error_with_display(elevated.error()));
  if (!*elevated) {
    PX_INFO(kTunCommandsLog, "Requesting elevation on Windows via UAC");
    auto requested = system::on_blocking_pool<void>(
        [&elevation] { return inner::request_elevation_blocking(elevation); });
    if (!requested) return std::unexpected(px::runtime_error_with_display(requested.error()));
  }
  inner::log_info("TUN device will be created by Mihomo core");
  inner::log_info("Routes will be configured by Mihomo core");
  // Only the record changes here; as the log lines say, the device and the routes are the core's
  // work.
  system::tun_manager().set_enabled(true);
  inner::log_info("TUN mode enabled successfully");
  PX_INFO(kTunCommandsLog, "TUN mode enabled");
  return {};
}

app::Json disable_tun_mode() {
  log_twice("Disabling TUN mode...");
  // Clock is the steady clock, so a change of the system time during the command cannot distort
  // the duration.
  const Clock::time_point start = Clock::now();
  inner::log_info("Routes will be removed by Mihomo core");
  inner::log_info("TUN device will be destroyed by Mihomo core");
  system::tun_manager().set_enabled(false);
  const Clock::duration took = Clock::now() - start;
  // The comparison is strict: exactly 3 seconds gives no warning.
  if (took > kSlowTunCleanup) {
    inner::log_warn(
        fmt::format("TUN mode cleanup took longer than 3 seconds: {}", duration_text(took)));
  }
  log_twice(fmt::format("TUN mode disabled in {}", duration_text(took)));
  // Splits the duration into whole seconds and the rest. 1.5 seconds is 1500000000 ns, which gives
  // secs 1 and nanos 500000000. The remainder stays below one billion and so fits in 32 bits.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  app::Json out = app::Json::object();
  out["secs"] = static_cast<std::uint64_t>(nanos / 1'000'000'000);
  out["nanos"] = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return out;
}

}  // namespace pexora::commands
