#include "system/network_monitor.h"

#include <array>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/api/controller_client.h"
#include "core/locate.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "events/traffic.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "system/proxy.h"

namespace pexora::system {
namespace {

constexpr std::string_view kNetworkMonitorLog = "pexora_lib::system::network_monitor";

// Loopback and the tunnels the proxy core itself creates.
constexpr std::array<std::string_view, 3> kIgnoredPrefixes = {"lo", "tun", "utun"};

}  // namespace

bool is_ignored_interface(std::string_view name) noexcept {
  for (const std::string_view prefix : kIgnoredPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::uint64_t count_active_interfaces(const InterfaceQuery& query) {
  if (!query) return 0;
  std::uint64_t count = 0;
  for (const platform::NetworkInterface& adapter : *query) {
    if (is_ignored_interface(adapter.name)) continue;
    if (!adapter.addresses.empty()) ++count;
  }
  return count;
}

std::optional<std::string> primary_interface_address(const InterfaceQuery& query) {
  if (!query) return std::nullopt;
  for (const platform::NetworkInterface& adapter : *query) {
    if (is_ignored_interface(adapter.name)) continue;
    for (const platform::InterfaceAddress& address : adapter.addresses) {
      if (address.family == platform::AddressFamily::IPv4) {
        return adapter.name + ":" + address.text;
      }
    }
  }
  return std::nullopt;
}

std::uint64_t count_active_interfaces() {
  return count_active_interfaces(platform::list_network_interfaces());
}

std::optional<std::string> primary_interface_address() {
  return primary_interface_address(platform::list_network_interfaces());
}

std::string optional_debug_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + px::debug_quoted(*value) + ")";
}

std::string network_change_message(const MonitorState& before, const MonitorState& after) {
  return fmt::format(
      "[NetworkMonitor] Network change detected: interfaces {} -> {}, gateway {} -> {}",
      before.interface_count, after.interface_count, optional_debug_text(before.primary_address),
      optional_debug_text(after.primary_address));
}

shell::Json core_down_payload(std::int64_t timestamp_ms) {
  shell::Json payload = shell::Json::object();
  payload["connected"] = false;
  payload["coreRunning"] = false;
  payload["timestamp"] = timestamp_ms;
  return payload;
}

NetworkMonitorParts program_network_monitor_parts() {
  NetworkMonitorParts parts;
  parts.list_interfaces = [] { return platform::list_network_interfaces(); };
  parts.core_healthy = [] { return core::core_manager()->is_healthy(); };
  parts.core_expected = [] { return core::core_manager()->mode() != core::CoreMode::NotRunning; };
  parts.core_generation = [] { return core::core_manager()->mode_changes(); };
  parts.close_all_connections = [] {
    return core::api::api_close_all_connections(core::core_manager()->api_client());
  };
  parts.find_core_binary = [] { return core::find_core_binary(); };
  parts.resolve_core_config_path = [] { return core::resolve_core_config_path(); };
  parts.auto_restart = [](const std::filesystem::path& executable,
                          const std::filesystem::path& config, std::uint32_t limit) {
    return core::core_manager()->auto_restart(executable, config, limit);
  };
  parts.apply_system_proxy = [] { return system::apply_system_proxy(); };
  parts.proxy_set_by_program = [] { return system::proxy_set_by_program(); };
  parts.emit = [](const std::shared_ptr<shell::Shell>& handle, std::string_view event,
                  const shell::Json& payload) {
    if (handle) {
      handle->emit(event, payload);
    } else {
      app::emit_event(event, payload);
    }
  };
  parts.unix_millis = [] { return events::unix_millis_now(); };
  return parts;
}

NetworkMonitor::NetworkMonitor(NetworkMonitorParts parts, NetworkMonitorTiming timing)
    : parts_(std::move(parts)), timing_(timing) {}

NetworkMonitor::~NetworkMonitor() {
  stop();
}

void NetworkMonitor::signal_stop() {
  loop_.request_stop();
  std::lock_guard lock(state_mutex_);
  state_.reset();
}

void NetworkMonitor::stop() {
  // The loop's own thread must not take the control lock: a stop from
  // outside may hold it while it waits for that thread.
  if (loop_.on_loop_thread()) {
    signal_stop();
    return;
  }
  std::lock_guard control(control_);
  signal_stop();
  loop_.stop();
}

void NetworkMonitor::start(std::shared_ptr<shell::Shell> app_handle) {
  if (loop_.on_loop_thread()) {
    signal_stop();
    return;
  }
  std::lock_guard control(control_);
  signal_stop();
  PX_INFO(kNetworkMonitorLog, "[NetworkMonitor] Stopped");
  // The old loop may be in its pause or reaction; it ends at its next wait,
  // and only then does the new one begin, so two never run at once.
  loop_.stop();

  MonitorState baseline;
  baseline.interface_count = count_active_interfaces(parts_.list_interfaces());
  baseline.primary_address = primary_interface_address(parts_.list_interfaces());
  {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(baseline);
  }

  loop_.start(
      [this, handle = std::move(app_handle)](std::stop_token stop, px::BackgroundLoop& loop) {
        network_monitor_loop(std::move(stop), handle, loop);
      });
  PX_INFO(kNetworkMonitorLog, "[NetworkMonitor] Started");
}

std::optional<MonitorState> NetworkMonitor::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool NetworkMonitor::running() const {
  return loop_.running();
}

void NetworkMonitor::network_monitor_loop(std::stop_token stop,
                                          const std::shared_ptr<shell::Shell>& handle,
                                          px::BackgroundLoop& loop) {
  // A stop during the first wait ends it early; the loop's first wait then
  // sees the signal, so no cycle runs either way.
  loop.wait_for(stop, timing_.first_check);
  for (;;) {
    if (!loop.wait_for(stop, timing_.period)) {
      PX_DEBUG(kNetworkMonitorLog, "[NetworkMonitor] Received stop signal");
      PX_DEBUG(kNetworkMonitorLog, "[NetworkMonitor] Monitor loop exited");
      return;
    }
    {
      std::lock_guard lock(state_mutex_);
      if (!state_) {
        PX_DEBUG(kNetworkMonitorLog, "[NetworkMonitor] Monitor loop exited");
        return;
      }
      MonitorState now;
      now.interface_count = count_active_interfaces(parts_.list_interfaces());
      now.primary_address = primary_interface_address(parts_.list_interfaces());
      if (now == *state_) continue;
      PX_INFO(kNetworkMonitorLog, "{}", network_change_message(*state_, now));
      state_ = std::move(now);
    }
    // Let the new network settle; a stop request now is seen at the next wait.
    std::this_thread::sleep_for(timing_.settle);
    try {
      react(handle);
    } catch (const std::exception& e) {
      // The monitor lives for the whole run; one bad reaction must not end it.
      PX_ERROR(kNetworkMonitorLog, "[NetworkMonitor] Network change handling failed: {}", e.what());
    }
  }
}

void NetworkMonitor::react(const std::shared_ptr<shell::Shell>& handle) {
  const std::optional<std::uint64_t> retry = std::exchange(retry_generation_, std::nullopt);
  if (parts_.core_healthy()) {
    PX_INFO(kNetworkMonitorLog, "[NetworkMonitor] Core still alive after network change");
    if (auto closed = parts_.close_all_connections(); !closed) {
      PX_WARN(kNetworkMonitorLog, "[NetworkMonitor] Failed to close stale connections: {}",
              closed.error().reason());
    }
    return;
  }

  // A network change is no reason to start a core the user stopped or
  // never started. A restart of ours that failed left the mode NotRunning
  // with the core still wanted; it is tried again unless a start or stop
  // came since.
  const bool retrying = retry && *retry == parts_.core_generation();
  if (!retrying && !parts_.core_expected()) {
    PX_INFO(kNetworkMonitorLog, "[NetworkMonitor] No core should be running; nothing is restarted");
    return;
  }

  // Asked to stop (the exit, which may not wait for this reaction): no core
  // is started behind the clean-up.
  if (loop_.stop_requested()) {
    PX_INFO(kNetworkMonitorLog, "[NetworkMonitor] Stopping; the core is not restarted");
    return;
  }
  PX_WARN(kNetworkMonitorLog,
          "[NetworkMonitor] Core not alive after network change, triggering restart");
  auto restarted = [&]() -> std::expected<void, px::AppError> {
    auto executable = parts_.find_core_binary();
    if (!executable) return std::unexpected(std::move(executable).error());
    auto config = parts_.resolve_core_config_path();
    if (!config) return std::unexpected(std::move(config).error());
    return parts_.auto_restart(*executable, *config, kNetworkRestartLimit);
  }();
  if (!restarted) {
    PX_ERROR(kNetworkMonitorLog, "[NetworkMonitor] Failed to restart core: {}",
             restarted.error().reason());
    retry_generation_ = parts_.core_generation();
    try {
      parts_.emit(handle, events::kCoreStatusChange, core_down_payload(parts_.unix_millis()));
    } catch (...) {
      // A failed emit is of no consequence to the monitor.
    }
    return;
  }

  PX_INFO(kNetworkMonitorLog, "[NetworkMonitor] Core restarted after network change");
  // Nor is the proxy written again once the exit may have cleared it.
  if (loop_.stop_requested()) {
    PX_INFO(kNetworkMonitorLog, "[NetworkMonitor] Stopping; the system proxy is left as it is");
    return;
  }
  // The proxy goes back only where this program had set it; the user's own
  // setting, or none, stays as it is.
  if (!parts_.proxy_set_by_program()) {
    PX_INFO(kNetworkMonitorLog,
            "[NetworkMonitor] System proxy was not set by this program; left as it is");
    return;
  }
  if (auto applied = parts_.apply_system_proxy(); !applied) {
    PX_ERROR(kNetworkMonitorLog, "[NetworkMonitor] Failed to re-enable system proxy: {}",
             applied.error());
  }
}

NetworkMonitor& network_monitor() {
  static NetworkMonitor* const monitor =
      new NetworkMonitor(program_network_monitor_parts());  // never freed
  return *monitor;
}

void start_network_monitor(std::shared_ptr<shell::Shell> app_handle) {
  network_monitor().start(std::move(app_handle));
}

}  // namespace pexora::system
