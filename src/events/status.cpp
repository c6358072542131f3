#include "events/status.h"

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/locate.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "px/utils/log.h"

namespace pexora::events {
namespace {

constexpr std::string_view kStatusLog = "pexora_lib::events::status";

using Json = nlohmann::ordered_json;

std::expected<void, px::AppError> restart_located_core() {
  auto executable = core::find_core_binary();
  if (!executable) return std::unexpected(executable.error());
  auto config = core::resolve_core_config_path();
  if (!config) return std::unexpected(config.error());
  return core::core_manager()->auto_restart(*executable, *config, kAutoRestartLimit);
}

template <typename T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some(\"{}\")", *value);
  } else {
    return fmt::format("Some({})", *value);
  }
}

}  // namespace

StatusEvent status_event(bool running) {
  StatusEvent event;
  event.core_running = running;
  event.connected = running;
  event.timestamp = unix_millis_now();
  return event;
}

Json to_json(const StatusEvent& event) {
  Json j = Json::object();
  j["coreRunning"] = event.core_running;
  j["connected"] = event.connected;
  j["currentNode"] = event.current_node ? Json(*event.current_node) : Json(nullptr);
  j["latency"] = event.latency ? Json(*event.latency) : Json(nullptr);
  j["mode"] = event.mode;
  j["timestamp"] = event.timestamp;
  return j;
}

std::string debug_string(const StatusEvent& event) {
  return fmt::format(
      "StatusEvent {{ core_running: {}, connected: {}, current_node: {}, latency: {}, mode: "
      "\"{}\", timestamp: {} }}",
      event.core_running, event.connected, optional_debug(event.current_node),
      optional_debug(event.latency), event.mode, event.timestamp);
}

std::expected<void, std::string> emit_core_status(const StatusEvent& event) {
  return app::try_emit_event(kCoreStatusChange, to_json(event));
}

// The manager marks a stop before it tells the core to go, in every mode,
// and keeps the mark until a start has ended. A core that died by itself
// leaves no mark, and neither does a restart that failed: its mode says
// NotRunning, but the core is still wanted.
static bool manager_stopped_core() {
  return core::core_manager()->stopped_on_purpose();
}

static std::uint64_t manager_mode_changes() {
  return core::core_manager()->mode_changes();
}

StatusEmitter::StatusEmitter(Collaborators c)
    : PollingEmitter("Status", kStatusLog, c.min_interval),
      restarter_(c.restarter ? std::move(c.restarter) : Restarter(&restart_located_core)),
      stopped_on_purpose_(c.stopped_on_purpose ? std::move(c.stopped_on_purpose)
                                               : StoppedOnPurpose(&manager_stopped_core)),
      core_generation_(c.core_generation ? std::move(c.core_generation)
                                         : CoreGeneration(&manager_mode_changes)),
      emit_(c.emit ? std::move(c.emit) : Emit(&app::try_emit_event)) {}

std::expected<void, std::string> StatusEmitter::emit_status(const StatusEvent& event) const {
  return emit_(kCoreStatusChange, to_json(event));
}

StatusEmitter::~StatusEmitter() {
  stop_loop();
}

StatusEmitter& StatusEmitter::instance() {
  static auto* emitter = new StatusEmitter();  // never freed: loops may outlive statics
  return *emitter;
}

bool StatusEmitter::last_core_running() const {
  std::shared_lock lock(state_mutex_);
  return last_core_running_;
}

std::uint64_t StatusEmitter::last_connection_count() const {
  std::shared_lock lock(state_mutex_);
  return last_connection_count_;
}

void StatusEmitter::announce_core_status(bool running) {
  StatusEvent event = status_event(running);
  PX_INFO(kStatusLog, "Emitting core status event: {}", debug_string(event));
  if (auto sent = emit_status(event); !sent) {
    PX_WARN(kStatusLog, "Failed to emit core status event: {}", sent.error());
  }
  std::unique_lock lock(state_mutex_);
  last_core_running_ = running;
  ++announcements_;
}

void StatusEmitter::watch_core() {
  std::lock_guard lock(watch_mutex_);
  if (is_running()) return;
  PollingEmitter::start();
  watching_ = true;
}

void StatusEmitter::unwatch_core() {
  std::lock_guard lock(watch_mutex_);
  if (!watching_) return;
  watching_ = false;
  PollingEmitter::stop();
}

void StatusEmitter::start() {
  std::lock_guard lock(watch_mutex_);
  watching_ = false;
  PollingEmitter::start();
}

void StatusEmitter::stop() {
  std::lock_guard lock(watch_mutex_);
  watching_ = false;
  PollingEmitter::stop();
}

void StatusEmitter::run(std::stop_token stop, px::BackgroundLoop& loop, EmitterConfig config) {
  EndpointClient client;
  const auto interval = poll_interval(config);
  while (true) {
    if (!loop.wait_for(stop, interval)) {
      PX_DEBUG(kStatusLog, "Status polling loop received stop signal");
      break;
    }
    if (!is_running()) break;
    cycle(client, config);
  }
  PX_DEBUG(kStatusLog, "Status polling loop exited");
}

void StatusEmitter::cycle(EndpointClient& endpoint, const EmitterConfig& config) {
  std::uint64_t announcements_seen = 0;
  {
    std::shared_lock lock(state_mutex_);
    announcements_seen = announcements_;
  }
  const std::uint64_t generation = core_generation_();
  const core::api::CoreApiClient& client = endpoint.get(config);
  const bool running_now = core::api::core_health_check(client).has_value();
  auto connections = fetch_connection_totals(client);

  // A core that exits by itself leaves the manager's mode as it was. A core
  // the manager stopped on purpose (a stop, or the first half of a restart)
  // is no crash: the remembered state is left to the command's announcement,
  // so the core coming back from a restart is not reported twice either.
  const bool on_purpose = !running_now && stopped_on_purpose_();
  // A start or stop during the check (a restart's new core not ready yet)
  // makes what the check saw stale.
  const bool restarted_meanwhile = core_generation_() != generation;

  bool came_up = false;
  bool crashed = false;
  {
    std::unique_lock lock(state_mutex_);
    const bool superseded = announcements_ != announcements_seen || restarted_meanwhile;
    if (running_now != last_core_running_ && !on_purpose && !superseded) {
      came_up = running_now;
      crashed = !running_now;
      last_core_running_ = running_now;
    }
  }
  if (came_up) {
    StatusEvent event = status_event(true);
    PX_DEBUG(kStatusLog, "Core status changed, emitting event: {}", debug_string(event));
    if (auto sent = emit_status(event); !sent) {
      PX_WARN(kStatusLog, "Failed to emit core status change event: {}", sent.error());
    }
  } else if (crashed) {
    restart_sequence();
  }

  if (!connections) return;
  std::unique_lock lock(state_mutex_);
  if (connections->active_count == last_connection_count_) return;
  Json payload = Json::object();
  payload["active_count"] = connections->active_count;
  payload["upload_total"] = connections->upload_total;
  payload["download_total"] = connections->download_total;
  if (auto sent = emit_(kConnectionChange, payload); !sent) {
    PX_WARN(kStatusLog, "Failed to emit connection change event: {}", sent.error());
  }
  last_connection_count_ = connections->active_count;
}

void StatusEmitter::restart_sequence() {
  PX_WARN(kStatusLog, "[StatusEmitter] Core crashed! Attempting auto-restart...");
  (void)emit_status(status_event(false));
  auto restarted = restarter_();
  if (!restarted) {
    // A stop that the restart had to wait for: the core is meant to be down.
    if (stopped_on_purpose_()) {
      PX_INFO(kStatusLog, "[StatusEmitter] Core was stopped on purpose, no auto-restart");
      return;
    }
    PX_ERROR(kStatusLog, "[StatusEmitter] Core auto-restart failed: {}",
             restarted.error().reason());
    // The core stays down: the front end, told of the crash, now learns
    // that it is not coming back.
    (void)emit_status(status_event(false));
    return;
  }
  PX_INFO(kStatusLog, "[StatusEmitter] Core auto-restarted successfully");
  (void)emit_status(status_event(true));
  std::unique_lock lock(state_mutex_);
  last_core_running_ = true;
}

}  // namespace pexora::events
