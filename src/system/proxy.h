// The system proxy: written for the proxy core's mixed port, kept there by a
// guard that re-checks it every 10 s, and cleared again. The operating-system
// work sits behind the platform's SystemProxyStore (GNOME proxy settings
// through GSettings on Linux); requests are checked and messages built here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.h"
#include "px/utils/app_error.h"

namespace pexora::system {

// The request of a write.
struct SystemProxyConfig {
  std::vector<std::string> bypass;
  std::optional<std::string> primary_server;    // host:port
  std::optional<std::string> secondary_server;  // used when primary_server is absent
  bool enabled = false;
};

// The setting as read back.
struct SystemProxyState {
  bool enabled = false;
  std::optional<std::string> server;  // host:port, only while enabled with a host
  std::vector<std::string> bypass;
  bool operator==(const SystemProxyState&) const = default;
};

SystemProxyConfig default_system_proxy_config();

// One proxy write or read of the platform (platform/system_proxy.h). The
// backend gets a validated host and port; a failure is the platform's own text.
using SystemProxyBackend = platform::SystemProxyStore;

// What the system proxy works with: the settings store, and the period of
// the guard.
struct SystemProxyParts {
  std::shared_ptr<SystemProxyBackend> store;
  std::chrono::milliseconds guard_interval{10'000};
};

// The start's wiring: the desktop makes the platform's store before the
// toolkit can make it on its own thread. False, and nothing changes, when the
// parts are in use already.
bool install_system_proxy(SystemProxyParts parts);
// The installed parts, else (no start installed any) the platform's store
// and the 10 s guard, installed on first use.
const SystemProxyParts& system_proxy_parts();

// Each runs its platform work on the blocking pool. Failures are E3003.
std::expected<void, px::AppError> set_system_proxy(const SystemProxyConfig& config);
std::expected<void, px::AppError> clear_system_proxy();
std::expected<SystemProxyState, px::AppError> read_system_proxy();

// Interprets a raw setting: per-scheme lists, a missing port (80), bypass
// entries trimmed with empty ones dropped.
SystemProxyState interpret_system_proxy(const SystemProxyBackend::Raw& raw);

// The core's mixed port: the running configuration, else the configuration
// file, else 7890. Never fails.
std::uint16_t read_mixed_port();

// The default request with the proxy on and both servers set to address.
SystemProxyConfig guarded_proxy_request(const std::string& address);

// Stops a running guard and starts one for 127.0.0.1:port; the first check
// comes one interval after the start.
void start_proxy_guard(std::uint16_t port);
// Records what the program wrote (nullopt: nothing of ours stands), in
// memory and in the application-state file, so that a run after a crash
// knows the proxy it finds was ours. A record that cannot be saved is logged
// and kept in memory.
void note_program_proxy(std::optional<std::string> address);

// Writes 127.0.0.1:<mixed port> and (re)starts the guard. The failure is an
// E3003 around the store's error; the setting is then as it was, or ours.
std::expected<void, px::AppError> enable_program_proxy();
// Ends the guard and clears the setting.
std::expected<void, px::AppError> disable_program_proxy();
// enable_program_proxy for the network monitor: the failure is the JSON text
// of the E3003.
std::expected<void, std::string> apply_system_proxy();
// Ends the guard; also logs when none runs.
void stop_proxy_guard();
// The address the guard holds, while one runs.
std::optional<std::string> guarded_proxy_address();

// What the program wrote and has not cleared since, in this run or (until
// the start has dealt with it) an earlier one: the start and the exit clear
// the system proxy only while the setting still names it.
std::optional<std::string> proxy_set_by_program();
// The start's step, before anything can use the proxy: the address an
// earlier run recorded and never cleared (it was killed) is cleared while
// the setting still names it; a setting that names anything else is left as
// it is. Failures are logged only; the record then stays for the exit.
void clear_proxy_left_by_earlier_run();
// The exit clean-up's step: stops the guard, then clears the setting when it
// still names the address this program wrote. Failures are logged only.
void clear_program_proxy_at_exit();

}  // namespace pexora::system
