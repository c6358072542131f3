/*
 * Moves the core between a child process and the helper service when TUN is switched. toggle() is
 * the way in: under one mutex it stores the choice, generates the runtime configuration and hands
 * over to switch_on() or switch_off(), and the first failure ends the switch and is returned.
 * Switching on makes the service ready, starts the core in it and then asks the core whether its
 * TUN device is up; if not, the same path that switch_off() uses brings the core back. Settings,
 * service control, pauses and events go through the mediator.
 */
#include "system/tun_switch.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/locate.h"
#include "core/reload.h"
#include "px/utils/log.h"

namespace pexora::system {
namespace {

// The switch logs under its commands' target.
constexpr std::string_view kTunSwitchLog = "pexora_lib::commands::system::tun";

namespace fs = std::filesystem;
using px::AppError;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAfterInstallPause{1'000};
constexpr std::chrono::milliseconds kRepairPause{500};

AppError runtime(std::string text) {
  return AppError::e3003(std::move(text));
}

// The installer's error arrives as plain text, so a declined rights prompt can only be told from
// other failures by searching for these fragments. The result picks the message; the switch fails
// either way.
bool is_cancelled_elevation(std::string_view text) {
  return text.find("1223") != std::string_view::npos ||
         text.find("cancelled") != std::string_view::npos ||
         text.find("elevation") != std::string_view::npos;
}

}  // namespace

// Success means that wait_for_ipc() has succeeded, not merely that the service is reported as
// running. The way there is to install a missing service, start one that is not running, and
// reinstall once if the IPC does not answer.
std::expected<void, AppError> TunSwitch::ensure_service_ready() {
  PX_INFO(kTunSwitchLog, "Checking service status...");
  service::ServiceStatus status = mediator_.query_service();
  PX_INFO(kTunSwitchLog, "Service status: {}", service::service_status_name(status));

  if (status == service::ServiceStatus::NotInstalled) {
    PX_INFO(kTunSwitchLog, "Service not installed, installing automatically...");
    if (auto installed = mediator_.install_service(); !installed) {
      if (is_cancelled_elevation(installed.error()))
        return std::unexpected(runtime("用户取消了权限提升请求"));
      return std::unexpected(runtime(fmt::format("安装服务失败: {}", installed.error())));
    }
    PX_INFO(kTunSwitchLog, "Service installed successfully");
    mediator_.sleep(kAfterInstallPause);
    // Asked again because the install may already have started the service; the start below is
    // then skipped.
    status = mediator_.query_service();
    PX_INFO(kTunSwitchLog, "Service status after install: {}",
            service::service_status_name(status));
  }

  if (status != service::ServiceStatus::Running) {
    PX_INFO(kTunSwitchLog, "Starting service...");
    if (auto started = mediator_.start_service(); !started) {
      return std::unexpected(runtime(fmt::format("启动服务失败: {}", started.error())));
    }
  }

  PX_INFO(kTunSwitchLog, "Waiting for service IPC ready...");
  auto ready = mediator_.wait_for_ipc();
  if (ready) return {};

  // The repair runs once. The results of the stop and the uninstall are dropped, since a broken
  // service may refuse both; the reinstall and the second wait decide the outcome.
  PX_WARN(kTunSwitchLog, "Service IPC failed: {}, attempting reinstall...", ready.error());
  (void)mediator_.stop_service();
  mediator_.sleep(kRepairPause);
  (void)mediator_.uninstall_service();
  mediator_.sleep(kRepairPause);
  // The installer starts the service itself.
  if (auto installed = mediator_.install_service(); !installed) {
    return std::unexpected(runtime(fmt::format("重装服务失败: {}", installed.error())));
  }
  if (auto again = mediator_.wait_for_ipc(); !again) {
    return std::unexpected(runtime(fmt::format("服务启动超时: {}", again.error())));
  }
  return {};
}

std::expected<void, AppError> TunSwitch::switch_to_direct_mode(core::CoreManager& manager,
                                                               const fs::path& config) {
  // The service's core has to be gone before the child starts, or two cores would run on the same
  // configuration. If the stop fails, no child is started.
  if (auto stopped = manager.stop_via_service(); !stopped) {
    return std::unexpected(runtime(fmt::format("停止服务模式失败: {}", stopped.error().reason())));
  }
  auto core_path = mediator_.locate_core();
  if (!core_path) return std::unexpected(px::runtime_error_from(core_path.error()));
  if (auto started = manager.start_process(*core_path, config); !started) {
    return std::unexpected(runtime(fmt::format("重启核心失败: {}", started.error().reason())));
  }
  PX_INFO(kTunSwitchLog, "Mihomo core restarted in direct mode");
  mediator_.watch_core();
  return {};
}

// Whether the core brought its TUN device up: asked until it says so, within
// kTunReadBackBound. Only a definite "off" at the end counts against it; a
// core that cannot be asked is taken at its word.
bool TunSwitch::core_tun_came_up(const core::api::CoreApiClient& client) {
  // Two limits end the loop. The deadline counts real time, including slow queries; waited adds up
  // only the pauses, so the loop ends even if sleep() returns at once. With 3000 ms and 100 ms
  // that is at most 31 queries and 30 pauses.
  const Clock::time_point deadline = Clock::now() + kTunReadBackBound;
  std::optional<bool> last;
  for (std::int64_t waited = 0;; waited += kTunReadBackPause.count()) {
    // A query without an answer keeps the previous one: "off" followed by silence still counts as
    // off.
    if (auto reported = mediator_.core_tun_enabled(client)) last = reported;
    if (last == true) return true;
    if (waited >= kTunReadBackBound.count() || Clock::now() >= deadline) break;
    mediator_.sleep(kTunReadBackPause);
  }
  // An empty optional compares unequal to false, so a core that never answered yields true.
  return last != false;
}

void TunSwitch::emit_tun_status(bool enabled) {
  // By now the core has already been moved, so a lost event is logged and does not turn the switch
  // into a failure.
  if (auto sent = mediator_.emit_status(enabled); !sent) {
    PX_WARN(kTunSwitchLog, "Failed to emit TUN status changed event: {}", sent.error());
  }
}

// TUN did not come up: the choice goes back to off and the core back to our
// own child on a configuration without TUN, so that the settings, the mode
// and the front end's switch agree.
void TunSwitch::fall_back_to_direct_mode(core::CoreManager& manager, const fs::path& config) {
  // A failed step is logged and the next one still runs, so that as much as possible is put back.
  // The order matters: the generator is passed no choice, so off is stored first, and the child
  // must start on the regenerated file.
  if (auto stored = mediator_.store_choice(false); !stored) {
    PX_ERROR(kTunSwitchLog, "Failed to store TUN off: {}", stored.error().reason());
  }
  if (auto generated = mediator_.generate_runtime_config(); !generated) {
    PX_ERROR(kTunSwitchLog, "Failed to regenerate the runtime config without TUN: {}",
             generated.error().reason());
  }
  if (auto back = switch_to_direct_mode(manager, config); !back) {
    PX_ERROR(kTunSwitchLog, "Failed to return to direct mode: {}", back.error().reason());
  }
  emit_tun_status(false);
}

std::expected<void, AppError> TunSwitch::switch_on(const fs::path& config) {
  PX_INFO(kTunSwitchLog, "Windows TUN mode: switching to service mode");
  if (auto ready = ensure_service_ready(); !ready) return ready;
  auto core_path = mediator_.locate_core();
  if (!core_path) return std::unexpected(px::runtime_error_from(core_path.error()));
  PX_INFO(kTunSwitchLog, "Mihomo path: {}", core_path->string());
  PX_INFO(kTunSwitchLog, "Starting core via service...");
  const std::shared_ptr<core::CoreManager> manager = mediator_.manager();
  if (auto started = manager->start_via_service(*core_path, config); !started) {
    return std::unexpected(
        runtime(fmt::format("通过服务启动核心失败: {}", started.error().reason())));
  }
  const core::api::CoreApiClient client = manager->api_client();
  // The core already runs at this point, so traffic reporting and watching begin before the TUN
  // check, which can take about three seconds.
  mediator_.update_traffic_emitter(client);
  mediator_.watch_core();

  // A core that cannot create its device logs it and runs on without TUN;
  // calling that "on" would leave the user's traffic outside the tunnel.
  if (!core_tun_came_up(client)) {
    PX_ERROR(kTunSwitchLog,
             "The core runs in the service but reports its TUN device off; back to direct mode");
    fall_back_to_direct_mode(*manager, config);
    // The fallback has already emitted the "off" event; returning an error makes toggle() leave
    // before it emits "on".
    return std::unexpected(runtime("TUN 模式开启失败: 核心未能创建 TUN 设备"));
  }
  PX_INFO(kTunSwitchLog, "Mihomo core started via service with TUN enabled");
  return {};
}

// Back to our own child, or, when the core never ran in the service, a
// forced reload of the configuration.
std::expected<void, AppError> TunSwitch::switch_off(const fs::path& config) {
  PX_INFO(kTunSwitchLog, "Windows TUN mode: switching back to direct mode");
  const std::shared_ptr<core::CoreManager> manager = mediator_.manager();
  if (manager->mode() != core::CoreMode::Service) {
    if (auto reloaded = core::reload_running_core(*manager, config, true); !reloaded) {
      return std::unexpected(px::runtime_error_from(reloaded.error()));
    }
    return {};
  }
  return switch_to_direct_mode(*manager, config);
}

std::expected<bool, AppError> TunSwitch::toggle(bool enable) {
  // Held for the whole switch, including the waits for the service and the TUN device. The mutex
  // is not recursive, so nothing called from here may call toggle() on the same thread.
  std::lock_guard serial(toggle_mutex_);
  PX_INFO(kTunSwitchLog, "Toggling TUN mode: {}", enable);
  if (auto stored = mediator_.store_choice(enable); !stored) return std::unexpected(stored.error());
  if (auto generated = mediator_.generate_runtime_config(); !generated) {
    return std::unexpected(
        runtime(fmt::format("生成运行时配置失败: {}", generated.error().reason())));
  }
  auto dir = mediator_.data_dir();
  if (!dir) return std::unexpected(px::runtime_error_with_display(dir.error()));
  const fs::path config = *dir / core::kRuntimeConfigName;
  if (auto switched = enable ? switch_on(config) : switch_off(config); !switched) {
    return std::unexpected(switched.error());
  }
  PX_INFO(kTunSwitchLog, "TUN mode toggled to: {}", enable);
  emit_tun_status(enable);
  return enable;
}

bool TunSwitch::status() {
  // Reads the manager's mode, not the stored choice. It does not wait for toggle_mutex_, so a call
  // during a switch gets the mode of that moment.
  return mediator_.manager()->mode() == core::CoreMode::Service;
}

}  // namespace pexora::system
