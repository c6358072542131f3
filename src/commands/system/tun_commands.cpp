#include "commands/system/tun_commands.h"

#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/api/controller_client.h"
#include "core/locate.h"
#include "core/reload.h"
#include "core/runtime_config.h"
#include "events/event_names.h"
#include "events/traffic.h"
#include "platform/elevation.h"
#include "px/config/settings/settings_manager.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "service/client.h"
#include "system/blocking_task.h"
#include "system/tun_state.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kTunCommandsLog = "pexora_lib::commands::system::tun";

namespace fs = std::filesystem;
using px::AppError;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAfterInstallPause{1'000};
constexpr std::chrono::milliseconds kRepairPause{500};
constexpr std::uint64_t kServiceEmitterIntervalMs = 1'000;
constexpr std::chrono::seconds kSlowTunCleanup{3};

struct HooksSlot {
  std::mutex mutex;
  TunSwitchHooks hooks = default_tun_switch_hooks();
};
HooksSlot& hooks_slot() {
  static auto* slot = new HooksSlot;  // never freed
  return *slot;
}

TunSwitchHooks tun_switch_hooks() {
  auto& slot = hooks_slot();
  std::lock_guard lock(slot.mutex);
  return slot.hooks;
}

// Two switches at once would each stop the other's core: they take turns.
std::mutex& toggle_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

AppError runtime(std::string text) {
  return AppError::e3003(std::move(text));
}

bool is_cancelled_elevation(std::string_view text) {
  return text.find("1223") != std::string_view::npos ||
         text.find("cancelled") != std::string_view::npos ||
         text.find("elevation") != std::string_view::npos;
}

std::string duration_text(Clock::duration d) {
  return px::log::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

std::expected<void, AppError> ensure_service_ready(const TunSwitchHooks& hooks) {
  PX_INFO(kTunCommandsLog, "Checking service status...");
  service::ServiceStatus status = hooks.query_service();
  PX_INFO(kTunCommandsLog, "Service status: {}", service::service_status_name(status));

  if (status == service::ServiceStatus::NotInstalled) {
    PX_INFO(kTunCommandsLog, "Service not installed, installing automatically...");
    if (auto installed = hooks.install_service(); !installed) {
      if (is_cancelled_elevation(installed.error())) return std::unexpected(runtime("用户取消了权限提升请求"));
      return std::unexpected(runtime(fmt::format("安装服务失败: {}", installed.error())));
    }
    PX_INFO(kTunCommandsLog, "Service installed successfully");
    hooks.sleep(kAfterInstallPause);
    status = hooks.query_service();
    PX_INFO(kTunCommandsLog, "Service status after install: {}",
            service::service_status_name(status));
  }

  if (status != service::ServiceStatus::Running) {
    PX_INFO(kTunCommandsLog, "Starting service...");
    if (auto started = hooks.start_service(); !started) {
      return std::unexpected(runtime(fmt::format("启动服务失败: {}", started.error())));
    }
  }

  PX_INFO(kTunCommandsLog, "Waiting for service IPC ready...");
  auto ready = hooks.wait_for_ipc();
  if (ready) return {};

  PX_WARN(kTunCommandsLog, "Service IPC failed: {}, attempting reinstall...", ready.error());
  (void)hooks.stop_service();
  hooks.sleep(kRepairPause);
  (void)hooks.uninstall_service();
  hooks.sleep(kRepairPause);
  // The installer starts the service itself.
  if (auto installed = hooks.install_service(); !installed) {
    return std::unexpected(runtime(fmt::format("重装服务失败: {}", installed.error())));
  }
  if (auto again = hooks.wait_for_ipc(); !again) {
    return std::unexpected(runtime(fmt::format("服务启动超时: {}", again.error())));
  }
  return {};
}

std::expected<void, AppError> switch_to_direct_mode(const TunSwitchHooks& hooks,
                                                    core::CoreManager& manager,
                                                    const fs::path& config) {
  if (auto stopped = manager.stop_via_service(); !stopped) {
    return std::unexpected(runtime(fmt::format("停止服务模式失败: {}", stopped.error().reason())));
  }
  auto core_path = hooks.locate_core();
  if (!core_path) return std::unexpected(px::runtime_error_from(core_path.error()));
  if (auto started = manager.start_process(*core_path, config); !started) {
    return std::unexpected(runtime(fmt::format("重启核心失败: {}", started.error().reason())));
  }
  PX_INFO(kTunCommandsLog, "Mihomo core restarted in direct mode");
  return {};
}

// Whether the core brought its TUN device up: asked until it says so, within
// kTunReadBackBound. Only a definite "off" at the end counts against it; a
// core that cannot be asked is taken at its word.
bool core_tun_came_up(const TunSwitchHooks& hooks, const core::api::CoreApiClient& client) {
  const Clock::time_point deadline = Clock::now() + kTunReadBackBound;
  std::optional<bool> last;
  for (std::int64_t waited = 0;; waited += kTunReadBackPause.count()) {
    if (auto reported = hooks.core_tun_enabled(client)) last = reported;
    if (last == true) return true;
    if (waited >= kTunReadBackBound.count() || Clock::now() >= deadline) break;
    hooks.sleep(kTunReadBackPause);
  }
  return last != false;
}

void emit_tun_status(const TunSwitchHooks& hooks, bool enabled) {
  if (auto sent = hooks.emit_status(enabled); !sent) {
    PX_WARN(kTunCommandsLog, "Failed to emit TUN status changed event: {}", sent.error());
  }
}

// TUN did not come up: the choice goes back to off and the core back to our
// own child on a configuration without TUN, so that the settings, the mode
// and the front end's switch agree.
void fall_back_to_direct_mode(const TunSwitchHooks& hooks, core::CoreManager& manager,
                              const fs::path& config) {
  if (auto stored = hooks.store_choice(false); !stored) {
    PX_ERROR(kTunCommandsLog, "Failed to store TUN off: {}", stored.error().reason());
  }
  if (auto generated = hooks.generate_runtime_config(); !generated) {
    PX_ERROR(kTunCommandsLog, "Failed to regenerate the runtime config without TUN: {}",
             generated.error().reason());
  }
  if (auto back = switch_to_direct_mode(hooks, manager, config); !back) {
    PX_ERROR(kTunCommandsLog, "Failed to return to direct mode: {}", back.error().reason());
  }
  emit_tun_status(hooks, false);
}

std::expected<void, AppError> switch_on(const TunSwitchHooks& hooks, const fs::path& config) {
  PX_INFO(kTunCommandsLog, "Windows TUN mode: switching to service mode");
  if (auto ready = ensure_service_ready(hooks); !ready) return ready;
  auto core_path = hooks.locate_core();
  if (!core_path) return std::unexpected(px::runtime_error_from(core_path.error()));
  PX_INFO(kTunCommandsLog, "Mihomo path: {}", core_path->string());
  PX_INFO(kTunCommandsLog, "Starting core via service...");
  const std::shared_ptr<core::CoreManager> manager = hooks.manager();
  if (auto started = manager->start_via_service(*core_path, config); !started) {
    return std::unexpected(
        runtime(fmt::format("通过服务启动核心失败: {}", started.error().reason())));
  }
  const core::api::CoreApiClient client = manager->api_client();
  hooks.update_traffic_emitter(client);

  // A core that cannot create its device logs it and runs on without TUN;
  // calling that "on" would leave the user's traffic outside the tunnel.
  if (!core_tun_came_up(hooks, client)) {
    PX_ERROR(kTunCommandsLog,
             "The core runs in the service but reports its TUN device off; back to direct mode");
    fall_back_to_direct_mode(hooks, *manager, config);
    return std::unexpected(runtime("TUN 模式开启失败: 核心未能创建 TUN 设备"));
  }
  PX_INFO(kTunCommandsLog, "Mihomo core started via service with TUN enabled");
  return {};
}

std::expected<void, AppError> switch_off(const TunSwitchHooks& hooks, const fs::path& config) {
  PX_INFO(kTunCommandsLog, "Windows TUN mode: switching back to direct mode");
  const std::shared_ptr<core::CoreManager> manager = hooks.manager();
  if (manager->mode() != core::CoreMode::Service) {
    if (auto reloaded = core::reload_running_core(*manager, config, true); !reloaded) {
      return std::unexpected(px::runtime_error_from(reloaded.error()));
    }
    return {};
  }
  return switch_to_direct_mode(hooks, *manager, config);
}

// Moves the core: on, into the helper service with the configuration; off,
// back to our own child (or, when the core never ran in the service, a
// forced reload of the configuration).
std::expected<void, AppError> switch_tun_core_mode(const TunSwitchHooks& hooks, bool enable,
                                                   const fs::path& config) {
  return enable ? switch_on(hooks, config) : switch_off(hooks, config);
}

std::expected<void, AppError> store_tun_choice(bool enable) {
  using namespace px::config::settings;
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

bool is_elevated_blocking() {
  return platform::is_administrator();
}

std::expected<void, AppError> request_elevation_blocking() {
  auto code = platform::request_elevation_prompt();
  if (!code) {
    return std::unexpected(AppError::e2001(fmt::format("Failed to request elevation: {}", code.error())));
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

// The commands' first and last lines go out under both targets.
void log_twice(std::string_view text) {
  PX_INFO(kTunCommandsLog, "{}", text);
  inner::log_info(text);
}

}  // namespace

TunSwitchHooks default_tun_switch_hooks() {
  TunSwitchHooks hooks;
  hooks.store_choice = store_tun_choice;
  hooks.generate_runtime_config = [] { return core::generate_runtime_config(); };
  hooks.data_dir = [] { return px::app_data_dir(); };
  hooks.query_service = service::sc_query_service_status;
  hooks.install_service = service::run_service_installer;
  hooks.uninstall_service = service::run_service_uninstaller;
  hooks.start_service = service::sc_start_service;
  hooks.stop_service = service::sc_stop_service;
  hooks.wait_for_ipc = [] { return service::wait_for_service_ipc(); };
  hooks.locate_core = core::locate_core_binary;
  hooks.manager = core::init_core_manager;
  hooks.update_traffic_emitter = [](const core::api::CoreApiClient& client) {
    PX_INFO(kTunCommandsLog, "Updating traffic emitter with API base: {}", client.base_url);
    events::EmitterConfig config;
    config.api_base_url = client.base_url;
    config.api_secret = client.secret;
    config.interval_ms = kServiceEmitterIntervalMs;
    events::TrafficEmitter::instance().configure(std::move(config));
  };
  hooks.core_tun_enabled = [](const core::api::CoreApiClient& client) -> std::optional<bool> {
    auto configs = core::api::api_get_configs(client);
    if (!configs) {
      PX_WARN(kTunCommandsLog, "Could not read the core's TUN state: {}", configs.error().reason());
      return std::nullopt;
    }
    return configs->tun_enable;
  };
  hooks.emit_status = [](bool enabled) {
    return app::try_emit_event(events::kTunStatusChanged, app::Json{{"enabled", enabled}});
  };
  hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return hooks;
}

void set_tun_switch_hooks_for_testing(TunSwitchHooks hooks) {
  const TunSwitchHooks d = default_tun_switch_hooks();
  auto keep = [](auto& member, const auto& fallback) {
    if (!member) member = fallback;
  };
  keep(hooks.store_choice, d.store_choice);
  keep(hooks.generate_runtime_config, d.generate_runtime_config);
  keep(hooks.data_dir, d.data_dir);
  keep(hooks.query_service, d.query_service);
  keep(hooks.install_service, d.install_service);
  keep(hooks.uninstall_service, d.uninstall_service);
  keep(hooks.start_service, d.start_service);
  keep(hooks.stop_service, d.stop_service);
  keep(hooks.wait_for_ipc, d.wait_for_ipc);
  keep(hooks.locate_core, d.locate_core);
  keep(hooks.manager, d.manager);
  keep(hooks.update_traffic_emitter, d.update_traffic_emitter);
  keep(hooks.core_tun_enabled, d.core_tun_enabled);
  keep(hooks.emit_status, d.emit_status);
  keep(hooks.sleep, d.sleep);
  auto& slot = hooks_slot();
  std::lock_guard lock(slot.mutex);
  slot.hooks = std::move(hooks);
}

std::expected<bool, AppError> toggle_tun_mode(bool enable) {
  std::lock_guard serial(toggle_mutex());
  PX_INFO(kTunCommandsLog, "Toggling TUN mode: {}", enable);
  const TunSwitchHooks hooks = tun_switch_hooks();
  if (auto stored = hooks.store_choice(enable); !stored) return std::unexpected(stored.error());
  if (auto generated = hooks.generate_runtime_config(); !generated) {
    return std::unexpected(runtime(fmt::format("生成运行时配置失败: {}", generated.error().reason())));
  }
  auto dir = hooks.data_dir();
  if (!dir) return std::unexpected(px::runtime_error_with_display(dir.error()));
  const fs::path config = *dir / core::kRuntimeConfigName;
  if (auto switched = switch_tun_core_mode(hooks, enable, config); !switched) {
    return std::unexpected(switched.error());
  }
  PX_INFO(kTunCommandsLog, "TUN mode toggled to: {}", enable);
  emit_tun_status(hooks, enable);
  return enable;
}

bool get_tun_status() {
  return tun_switch_hooks().manager()->mode() == core::CoreMode::Service;
}

std::expected<void, AppError> enable_tun_mode() {
  log_twice("Enabling TUN mode...");
  // A lost task and a refused prompt both reach the page as the display
  // text of their error.
  auto elevated = system::on_blocking_pool<bool>([] { return inner::is_elevated_blocking(); });
  if (!elevated) return std::unexpected(px::runtime_error_with_display(elevated.error()));
  if (!*elevated) {
    PX_INFO(kTunCommandsLog, "Requesting elevation on Windows via UAC");
    auto requested =
        system::on_blocking_pool<void>([] { return inner::request_elevation_blocking(); });
    if (!requested) return std::unexpected(px::runtime_error_with_display(requested.error()));
  }
  inner::log_info("TUN device will be created by Mihomo core");
  inner::log_info("Routes will be configured by Mihomo core");
  system::tun_manager().set_enabled(true);
  inner::log_info("TUN mode enabled successfully");
  PX_INFO(kTunCommandsLog, "TUN mode enabled");
  return {};
}

app::Json disable_tun_mode() {
  log_twice("Disabling TUN mode...");
  const Clock::time_point start = Clock::now();
  inner::log_info("Routes will be removed by Mihomo core");
  inner::log_info("TUN device will be destroyed by Mihomo core");
  system::tun_manager().set_enabled(false);
  const Clock::duration took = Clock::now() - start;
  if (took > kSlowTunCleanup) {
    inner::log_warn(fmt::format("TUN mode cleanup took longer than 3 seconds: {}", duration_text(took)));
  }
  log_twice(fmt::format("TUN mode disabled in {}", duration_text(took)));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  app::Json out = app::Json::object();
  out["secs"] = static_cast<std::uint64_t>(nanos / 1'000'000'000);
  out["nanos"] = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return out;
}

}  // namespace pexora::commands
