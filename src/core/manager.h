// The one record of the proxy core this program runs: how it runs (as our
// own child, through the helper service, or not at all), the child's handle,
// when it came up, and the client every controller call uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/controller_client.h"
#include "core/locate.h"
#include "core/service_client.h"
#include "platform/process.h"
#include "px/utils/app_error.h"

namespace pexora::core {

enum class CoreMode : std::uint8_t { Service, Sidecar, NotRunning };

// "Service", "Sidecar", "NotRunning".
std::string_view core_mode_name(CoreMode mode) noexcept;

struct CoreStatus {
  bool running = false;
  CoreMode mode = CoreMode::NotRunning;
  std::optional<std::string> version;
  std::optional<std::uint64_t> uptime;  // whole seconds
  bool service_mode = false;
};

// {"running","mode","version","uptime","service_mode"} in this order.
nlohmann::ordered_json to_json(const CoreStatus& status);
// CoreStatus { running: true, mode: Sidecar, version: Some("v1"), ... }
std::string debug_string(const CoreStatus& status);

inline constexpr std::string_view kDefaultControllerBaseUrl = "http://127.0.0.1:9090";
inline constexpr std::uint16_t kDefaultControllerPort = 9090;

// "http://127.0.0.1:<port>": the controller is reached on loopback whatever
// host the configuration names.
std::string controller_base_url(std::uint16_t port);

// What a configuration file tells the core's controller: the port of its
// external-controller (the digits after the value's last ":", an optional
// "+" first, at most 65535; 9090 whenever the file, the YAML or the value
// does not give one), and its secret.
struct ConfigController {
  std::uint16_t port = kDefaultControllerPort;
  // Whether the file could be read as a mapping at all; when it could not,
  // nothing is known of the secret the core will use.
  bool read = false;
  // Its "secret"; none when absent, empty or not a text (the core then asks
  // for none).
  std::optional<std::string> secret;
};
ConfigController read_config_controller(const std::filesystem::path& config_path);
std::uint16_t read_config_controller_port(const std::filesystem::path& config_path);

// A configuration file the program has just written (size bytes, its
// external-controller and secret values, if any): read_config_controller
// answers for it from here, as reading it would, without reading it back,
// while the file at that path is still the one written (same size and
// modification time).
void note_written_config(const std::filesystem::path& path, std::size_t size,
                         const std::string* controller_value,
                         const std::string* secret_value = nullptr);

// A line or stream the core wrote, as logs and messages show it: decoded as
// UTF-8 (bad bytes become U+FFFD) and trimmed of Unicode white space.
std::string core_output_text(std::string_view bytes);

// How long a stop waits for the core to end after SIGTERM before it sends
// SIGKILL. The core removes its TUN device, routes and rules only when it
// is asked to end; a core killed at once leaves them behind and cuts the
// machine off the network. The wait ends as soon as the core has exited,
// and a core that hangs is still gone within this bound.
inline constexpr std::chrono::milliseconds kCoreStopGrace{5'000};
// How long the core may take to judge a configuration ("-t").
inline constexpr std::chrono::milliseconds kConfigCheckTimeout{10'000};

// Waits and limits of the lifecycle; tests shorten them.
struct CoreManagerOptions {
  std::chrono::milliseconds ready_timeout{15'000};
  std::chrono::milliseconds stop_grace = kCoreStopGrace;
  // The readiness poll: the first attempt at once, then pauses that start
  // here and double up to the cap (100 ms, 200 ms, ... 1.6 s, then 2 s).
  std::chrono::milliseconds first_ready_pause{100};
  std::chrono::milliseconds max_ready_pause{2'000};
  // The readiness wait's clock and its pause between attempts; the steady
  // clock and a real wait, which the sidecar's exit ends early, when empty.
  std::function<std::chrono::steady_clock::time_point()> ready_clock;
  std::function<void(std::chrono::steady_clock::duration)> ready_sleep;
  std::chrono::milliseconds restart_delay{500};
  std::chrono::milliseconds service_stop_wait{3'000};
  std::chrono::milliseconds service_poll_interval{100};
  // The clock of start times and uptimes.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The helper service transport; when empty (or it gives none), every
  // request fails as an unreachable service would.
  std::function<std::shared_ptr<ServiceClient>()> service;
  // The core a sidecar start runs; "mihomo" beside the program when empty.
  std::function<std::expected<std::filesystem::path, px::AppError>()> sidecar_program;
  // The secret a service start or a restart gives the controller client;
  // a restart keeps the client's own when empty.
  std::function<std::optional<std::string>()> controller_secret;
  // Runs before the core is started on a configuration, in every mode; the
  // program's manager places the geodata beside it there.
  std::function<void(const std::filesystem::path& config)> before_run;
  // The configuration check before a start or a reload.
  std::chrono::milliseconds config_check_timeout = kConfigCheckTimeout;
};

class CoreManager {
 public:
  explicit CoreManager(CoreManagerOptions options = {});
  ~CoreManager();
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  // Never fails; asks the controller for the version only while a core runs.
  // Our own child that has ended (by itself: a stop takes it out) reads as
  // no core running, whatever the mode still says.
  CoreStatus status();
  std::expected<void, px::AppError> stop();
  // A copy of the current client; it keeps its endpoint when this changes.
  api::CoreApiClient api_client() const;
  // The core runs and its controller answers.
  bool is_healthy();
  void set_api_endpoint(std::string base_url, std::optional<std::string> secret);
  void set_config_path(std::filesystem::path path);

  // Counts, stops, waits, and starts again the way the core ran (through the
  // helper service in service mode, else as our child). The controller is
  // then looked for on the port the file names: a new process listens there,
  // wherever the old one did.
  std::expected<void, px::AppError> restart(const std::filesystem::path& executable,
                                            const std::filesystem::path& config);
  // A restart while fewer than limit restarts happened in this run, else
  // E3001. Nothing is done, and the refusal is E3003 kStoppedOnPurposeText,
  // when the core was stopped on purpose meanwhile: a restart that waited
  // for a stop must not bring the core back.
  std::expected<void, px::AppError> auto_restart(const std::filesystem::path& executable,
                                                 const std::filesystem::path& config,
                                                 std::uint32_t limit);
  // Runs "mihomo -d <dir> -f <config>" as our child and waits for its
  // controller; a running core is stopped first.
  std::expected<void, px::AppError> start_process(const std::filesystem::path& executable,
                                                  const std::filesystem::path& config);
  // Polls the controller until it answers or the time-out passed (E3002).
  std::expected<void, px::AppError> wait_ready(std::chrono::milliseconds timeout);
  std::expected<void, px::AppError> start_via_service(const std::filesystem::path& executable,
                                                      const std::filesystem::path& config);
  std::expected<void, px::AppError> stop_via_service();

  CoreMode mode() const;
  // A stop this program asked for has begun (in any mode, before the core is
  // told to go) and no start has ended since: the core's silence is no crash.
  // A start that fails ends it too, so a core that cannot be brought back
  // is missed, not taken for stopped.
  bool stopped_on_purpose() const;
  // Counts the mode's changes: an observation made across one belongs to a
  // core that a start or stop has since replaced.
  std::uint64_t mode_changes() const;
  std::optional<std::filesystem::path> config_path() const;
  // The home folder (-d) our own child was last started with: the core reads
  // no file outside it.
  std::optional<std::filesystem::path> child_home() const;
  std::uint32_t restart_count() const;
  // The sidecar child's process id while a handle is held.
  std::optional<pid_t> child_pid() const;
  // The helper service transport of the options.
  std::shared_ptr<ServiceClient> service_client() const;
  std::chrono::milliseconds config_check_timeout() const { return options_.config_check_timeout; }

 private:
  struct ExitSignal;
  // Clears the stop's mark when a start ends, however it ends.
  struct ClearMarkAtEnd {
    CoreManager* manager;
    ~ClearMarkAtEnd() { manager->mark_stopped_on_purpose(false); }
  };

  // Our own child is held and has ended.
  bool child_ended() const;

  std::expected<void, px::AppError> stop_locked();
  // Ends a sidecar taken out of the manager: SIGTERM, SIGKILL after the
  // grace. True when it was still running.
  bool end_child(platform::ChildProcess& child);
  // Takes the sidecar's handle (if any) out of the manager and ends it,
  // logging the outcome as a stop's or as a failed start's clean-up.
  void end_current_child(bool failed_start);
  // The secret the controller of a configuration we start is given, when
  // the file does not tell.
  std::optional<std::string> start_secret() const;
  // Points the client at the controller the file names, with its secret
  // (start_secret() when the file cannot be read); the port chosen.
  std::uint16_t aim_at_config(const std::filesystem::path& config,
                              std::optional<std::string> fallback_secret);
  void before_run(const std::filesystem::path& config) const;
  std::expected<void, px::AppError> restart_locked(const std::filesystem::path& executable,
                                                   const std::filesystem::path& config);
  std::expected<void, px::AppError> start_process_locked(const std::filesystem::path& config);
  std::expected<void, px::AppError> start_via_service_locked(
      const std::filesystem::path& executable, const std::filesystem::path& config);
  std::expected<void, px::AppError> wait_ready_until(std::chrono::milliseconds timeout,
                                                     ExitSignal* exit);
  void set_mode(CoreMode mode, std::string_view log_line = {});
  void mark_stopped_on_purpose(bool stopped);
  std::chrono::steady_clock::time_point ready_now() const;
  std::chrono::steady_clock::time_point now() const;

  const CoreManagerOptions options_;

  // Serialises whole starts, stops and restarts, so that concurrent starts
  // cannot leave two cores or drop a child unkilled. Taken before any field
  // lock, never while one is held.
  mutable std::mutex lifecycle_;

  mutable std::shared_mutex child_mutex_;
  std::unique_ptr<platform::ChildProcess> child_;
  mutable std::shared_mutex start_time_mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_time_;
  mutable std::shared_mutex mode_mutex_;
  CoreMode mode_ = CoreMode::NotRunning;
  std::uint64_t mode_changes_ = 0;
  bool stopped_on_purpose_ = false;  // under mode_mutex_, beside the mode it qualifies
  mutable std::shared_mutex config_path_mutex_;
  std::optional<std::filesystem::path> config_path_;
  std::optional<std::filesystem::path> child_home_;
  mutable std::shared_mutex restart_count_mutex_;
  std::uint32_t restart_count_ = 0;
  mutable std::shared_mutex api_mutex_;
  api::CoreApiClient api_;
};

// Why an automatic restart did nothing: a stop was asked for meanwhile.
inline constexpr std::string_view kStoppedOnPurposeText =
    "The core was stopped on purpose; it is not restarted";

// The program's own parts: the controller secret of the state store, and the
// geodata placed beside every configuration the core runs.
CoreManagerOptions program_core_options();

// The process-wide manager: the one the start installed, else (in a process
// whose start installs none) one on program_core_options(), made on first
// use. Never freed.
std::shared_ptr<CoreManager> core_manager();
// The start's wiring of the process-wide manager. False, and nothing
// changes, when there is one already.
bool install_core_manager(std::shared_ptr<CoreManager> manager);

// Where the controller of the last start is and its secret, for the emitters
// that build their own clients.
struct ControllerEndpoint {
  std::string base_url;
  std::optional<std::string> secret;
};
ControllerEndpoint current_controller_endpoint();

// An optional number as the logs show it: "Some(3)" or "None".
std::string optional_text(const std::optional<int>& value);

}  // namespace pexora::core
