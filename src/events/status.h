// The status emitter: watches the core through its controller, tells the
// front end when the core comes up or goes away and when the number of open
// connections changes, and restarts a core that stopped by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events/traffic.h"
#include "px/utils/app_error.h"
#include "px/utils/runtime.h"

namespace pexora::events {

inline constexpr std::uint32_t kAutoRestartLimit = 3;

struct StatusEvent {
  bool core_running = false;
  bool connected = false;
  std::optional<std::string> current_node;
  std::optional<std::int32_t> latency;
  std::string mode = "rule";
  std::int64_t timestamp = 0;
};
StatusEvent status_event(bool running);
nlohmann::ordered_json to_json(const StatusEvent& event);
// StatusEvent { core_running: true, connected: true, current_node: None, ... }
std::string debug_string(const StatusEvent& event);

// Emits "core-status-change"; why it could not otherwise.
std::expected<void, std::string> emit_core_status(const StatusEvent& event);

class StatusEmitter final : public PollingEmitter {
 public:
  // Restarts the core that stopped by itself; the core manager's
  // auto_restart_core with the located core and configuration by default.
  using Restarter = std::function<std::expected<void, px::AppError>()>;

  // Whether the core was stopped on purpose (a stop, or the first half of a
  // restart, by the program); such a silence is no crash.
  using StoppedOnPurpose = std::function<bool()>;

  // A number that changes whenever the core manager starts or stops a core
  // (its mode changes by default).
  using CoreGeneration = std::function<std::uint64_t()>;

  // Sends an event to the front end; app::try_emit_event by default.
  using Emit = std::function<std::expected<void, std::string>(std::string_view event,
                                                              const nlohmann::ordered_json&)>;

  // What the emitter asks of the rest of the program; an empty member takes
  // the process-wide default.
  struct Collaborators {
    Restarter restarter;
    StoppedOnPurpose stopped_on_purpose;
    CoreGeneration core_generation;
    Emit emit;
    // The floor of the loop's pause (tests poll faster).
    std::chrono::milliseconds min_interval = kMinPollInterval;
  };

  StatusEmitter() : StatusEmitter(Collaborators{}) {}
  explicit StatusEmitter(Collaborators collaborators);
  ~StatusEmitter();

  // The process-wide emitter; its creation makes the core commands record
  // their starts and stops here.
  static StatusEmitter& instance();

  // A core command started or stopped the core: tell the front end, then
  // remember it, so that the loop neither repeats the news nor takes a stop
  // for a crash. A failed emission is logged; the state is written anyway.
  void announce_core_status(bool running);

  // A core command has started the core: the loop runs from now on, so that
  // a core that dies by itself is noticed and restarted. A loop started here
  // ends again with unwatch_core(), when the command stops the core; one
  // asked for by start() stays until stop().
  void watch_core();
  void unwatch_core();
  // The front end's own start and stop; either takes the loop over from
  // watch_core().
  void start();
  void stop();
  bool last_core_running() const;
  std::uint64_t last_connection_count() const;

 private:
  void run(std::stop_token stop, px::BackgroundLoop& loop, EmitterConfig config) override;
  void cycle(EndpointClient& client, const EmitterConfig& config);
  void restart_sequence();
  std::expected<void, std::string> emit_status(const StatusEvent& event) const;

  Restarter restarter_;
  StoppedOnPurpose stopped_on_purpose_;
  CoreGeneration core_generation_;
  Emit emit_;
  std::uint64_t last_connection_count_ = 0;
  bool last_core_running_ = false;
  // Counts the commands' announcements, so that a round whose health check
  // began before one does not overrule it with an older observation.
  std::uint64_t announcements_ = 0;
  // The loop runs because a core command started the core.
  std::mutex watch_mutex_;
  bool watching_ = false;
};

}  // namespace pexora::events
