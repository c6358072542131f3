// TUN mode: the switch that moves the proxy core into the helper service
// (which runs it with the rights a TUN device needs) and back to our own
// child, its status, and the two commands that keep the process-wide TUN
// record after making sure of administrator rights.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/command.h"
#include "core/manager.h"
#include "px/utils/app_error.h"
#include "service/control.h"

namespace pexora::commands {

// Everything the switch asks of the rest of the program; the defaults reach
// the process-wide core manager, the helper service and the shell.
struct TunSwitchHooks {
  // The settings' TUN choice, loaded, changed and saved under the settings lock.
  std::function<std::expected<void, px::AppError>(bool enable)> store_choice;
  std::function<std::expected<void, px::AppError>()> generate_runtime_config;
  std::function<std::expected<std::filesystem::path, px::AppError>()> data_dir;

  std::function<service::ServiceStatus()> query_service;
  std::function<std::expected<void, std::string>()> install_service;
  std::function<std::expected<void, std::string>()> uninstall_service;
  std::function<std::expected<void, std::string>()> start_service;
  std::function<std::expected<void, std::string>()> stop_service;
  std::function<std::expected<void, std::string>()> wait_for_ipc;

  std::function<std::expected<std::filesystem::path, px::AppError>()> locate_core;
  std::function<std::shared_ptr<core::CoreManager>()> manager;
  // Points the traffic emitter at the controller of the service's core.
  std::function<void(const core::api::CoreApiClient& client)> update_traffic_emitter;
  // Whether the running core reports its TUN device up; none when it cannot
  // be asked.
  std::function<std::optional<bool>(const core::api::CoreApiClient& client)> core_tun_enabled;
  // Sends "tun-status-changed"; why it could not otherwise.
  std::function<std::expected<void, std::string>(bool enabled)> emit_status;
  std::function<void(std::chrono::milliseconds)> sleep;
};

TunSwitchHooks default_tun_switch_hooks();
// Tests replace the hooks; an empty member keeps its default, {} restores all.
void set_tun_switch_hooks_for_testing(TunSwitchHooks hooks);

// How long a switch to TUN waits for the core to report its TUN device up
// (the core brings it up after its controller answers), and how often it asks.
inline constexpr std::chrono::milliseconds kTunReadBackBound{3'000};
inline constexpr std::chrono::milliseconds kTunReadBackPause{100};

// Stores the choice, regenerates runtime.yaml, moves the core and emits
// "tun-status-changed"; replies the requested value. A core that cannot make
// its TUN device is brought back as our child with the choice stored off and
// "tun-status-changed" {"enabled": false}, and the switch fails.
std::expected<bool, px::AppError> toggle_tun_mode(bool enable);
// Whether the core runs in the helper service.
bool get_tun_status();

std::expected<void, px::AppError> enable_tun_mode();
// The time the command took: {"secs": ..., "nanos": ...}.
app::Json disable_tun_mode();

}  // namespace pexora::commands
