// The network monitor: every few seconds a small snapshot of the network
// (how many adapters carry addresses, the first IPv4 address with its
// adapter's name) is compared with the previous one. After a change a live
// core has its stale connections closed; a dead one that should be running
// is restarted and the system proxy written again where this program had set
// it, or the front end is told the core is down; a failed restart is tried
// again at the next change, within the restart limit. A core the user
// stopped or never started is left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/network_interfaces.h"
#include "px/utils/app_error.h"
#include "px/utils/runtime.h"
#include "shell/shell.h"

namespace pexora::system {

using InterfaceQuery = std::expected<platform::InterfaceList, std::string>;

// The snapshot of the previous cycle.
struct MonitorState {
  std::optional<std::string> primary_address;
  std::uint64_t interface_count = 0;
  bool operator==(const MonitorState&) const = default;
};

// Adapters whose names begin with these (case-sensitive) are passed over.
bool is_ignored_interface(std::string_view name) noexcept;

// Adapters with at least one address, the ignored ones left out; 0 when the
// query failed.
std::uint64_t count_active_interfaces(const InterfaceQuery& query);
// "<name>:<first IPv4>" of the first adapter (ignored ones left out) that has
// an IPv4 address; none when the query failed or none qualifies.
std::optional<std::string> primary_interface_address(const InterfaceQuery& query);
// Both ask the system afresh.
std::uint64_t count_active_interfaces();
std::optional<std::string> primary_interface_address();

// None, or Some("...") with the text quoted and escaped.
std::string optional_debug_text(const std::optional<std::string>& value);
// "[NetworkMonitor] Network change detected: interfaces 1 -> 2, gateway ... -> ..."
std::string network_change_message(const MonitorState& before, const MonitorState& after);

// {"connected": false, "coreRunning": false, "timestamp": ms}, in this order.
shell::Json core_down_payload(std::int64_t timestamp_ms);

inline constexpr std::uint32_t kNetworkRestartLimit = 3;

struct NetworkMonitorTiming {
  std::chrono::milliseconds first_check{3'000};
  std::chrono::milliseconds period{5'000};
  std::chrono::milliseconds settle{2'000};  // pause after a change, before the reaction
};

// Everything the monitor asks of the rest of the program, handed in at its
// construction.
struct NetworkMonitorParts {
  std::function<InterfaceQuery()> list_interfaces;
  std::function<bool()> core_healthy;
  // A core should be running: the core manager's mode is not NotRunning (a
  // core that died by itself keeps its mode, a stop clears it).
  std::function<bool()> core_expected;
  // Counts the core manager's starts and stops (its mode changes), so that
  // a retry after a failed restart can tell whether anyone started or
  // stopped the core since.
  std::function<std::uint64_t()> core_generation;
  std::function<std::expected<void, px::AppError>()> close_all_connections;
  std::function<std::expected<std::filesystem::path, px::AppError>()> find_core_binary;
  std::function<std::expected<std::filesystem::path, px::AppError>()> resolve_core_config_path;
  std::function<std::expected<void, px::AppError>(const std::filesystem::path& executable,
                                                  const std::filesystem::path& config,
                                                  std::uint32_t limit)>
      auto_restart;
  // The failure is the text apply_system_proxy returned.
  std::function<std::expected<void, std::string>()> apply_system_proxy;
  // The address this program wrote into the system proxy and has not
  // cleared since; none when the proxy is the user's or off.
  std::function<std::optional<std::string>()> proxy_set_by_program;
  // Sends an event through the application handle the monitor was started
  // with (the global one when that is null); failures are ignored.
  std::function<void(const std::shared_ptr<shell::Shell>& handle, std::string_view event,
                     const shell::Json& payload)>
      emit;
  std::function<std::int64_t()> unix_millis;
};

// The program's parts: the process-wide core manager, the system proxy and
// the shell.
NetworkMonitorParts program_network_monitor_parts();

// One monitor: its state slot and the background loop that compares the
// snapshots. Exactly one loop runs per object whatever the order of start and
// stop calls.
class NetworkMonitor {
 public:
  explicit NetworkMonitor(NetworkMonitorParts parts, NetworkMonitorTiming timing = {});
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Stops an earlier loop, takes a fresh baseline and starts the loop. From
  // the loop's own thread (a reaction) it only stops: that thread cannot wait
  // for the loop it runs.
  void start(std::shared_ptr<shell::Shell> app_handle);
  // Sends the stop signal and clears the state without waiting; the loop
  // ends at its next wait. Safe from the loop's own thread.
  void signal_stop();
  // signal_stop, then waits until the loop has ended (from the loop's own
  // thread only signal_stop).
  void stop();

  std::optional<MonitorState> state() const;
  bool running() const;

 private:
  void network_monitor_loop(std::stop_token stop, const std::shared_ptr<shell::Shell>& handle,
                            px::BackgroundLoop& loop);
  void react(const std::shared_ptr<shell::Shell>& handle);

  NetworkMonitorParts parts_;
  NetworkMonitorTiming timing_;

  // Set by a failed restart to the core generation it left: the core is
  // still wanted although the manager's mode says NotRunning, and the next
  // change tries again while nobody has started or stopped the core since.
  // Only the loop's thread touches it, and loops never overlap.
  std::optional<std::uint64_t> retry_generation_;

  std::mutex control_;  // serialises whole starts and stops
  mutable std::mutex state_mutex_;
  std::optional<MonitorState> state_;  // the previous snapshot, none once stopped
  px::BackgroundLoop loop_;            // last: it ends before the members it uses go
};

// The process-wide monitor, created on first use and never freed.
NetworkMonitor& network_monitor();

// Starts (or restarts) the process-wide monitor with the application handle.
void start_network_monitor(std::shared_ptr<shell::Shell> app_handle);

}  // namespace pexora::system
