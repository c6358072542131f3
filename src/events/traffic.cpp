/*
 * Reads the core's byte totals through its controller, turns the difference between two readings
 * into speeds and emits them to the front end. The loop in run() and the single shot emit_once()
 * take the same path: resolve the endpoint, fetch the totals, then sample and emit under
 * sample_mutex_. Both share one stored sample, so an emit_once() between two rounds shortens the
 * span the next round measures.
 */
#include "events/traffic.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/api/connections.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "px/utils/log.h"

namespace pexora::events {
namespace {

constexpr std::string_view kTrafficLog = "pexora_lib::events::traffic";

using Json = nlohmann::ordered_json;

}  // namespace

ResolvedEndpoint resolve_endpoint(const EmitterConfig& config) {
  // With a configured address the secret comes from the configuration alone, even when it is
  // absent; the core's current secret is not mixed in.
  if (config.api_base_url) return {*config.api_base_url, config.api_secret};
  core::ControllerEndpoint current = core::current_controller_endpoint();
  return {std::move(current.base_url), config.api_secret ? config.api_secret : current.secret};
}

const core::api::CoreApiClient& EndpointClient::get(const EmitterConfig& config) {
  ResolvedEndpoint endpoint = resolve_endpoint(config);
  // The secret takes part in the comparison, so a new secret on an unchanged address also rebuilds
  // the client. The returned reference points into this object, and a later get() may replace what
  // it refers to.
  if (!endpoint_ || *endpoint_ != endpoint) {
    client_ = core::api::new_core_api_client(endpoint.base_url, endpoint.secret);
    endpoint_ = std::move(endpoint);
  }
  return client_;
}

std::expected<ConnectionTotals, px::AppError> fetch_connection_totals(
    const core::api::CoreApiClient& client) {
  auto reply = core::api::fetch_core_connections(client);
  if (!reply) return std::unexpected(std::move(reply.error()));
  ConnectionTotals totals;
  totals.upload_total = reply->upload_total;
  totals.download_total = reply->download_total;
  totals.active_count = reply->connections ? reply->connections->size() : 0;
  return totals;
}

Json to_json(const TrafficEvent& event) {
  Json j = Json::object();
  j["upload_speed"] = event.upload_speed;
  j["download_speed"] = event.download_speed;
  j["upload_total"] = event.upload_total;
  j["download_total"] = event.download_total;
  j["timestamp"] = event.timestamp;
  return j;
}

// For example, 1000 to 4000 bytes over 1.5 s gives 2000, and 10 to 15 bytes over 2 s gives 2.5,
// cut to 2.
std::uint64_t speed_of(std::uint64_t previous, std::uint64_t current, double elapsed_seconds) {
  // The negated comparison rejects NaN as well. A falling total has to leave here, because the
  // unsigned subtraction below would wrap to a huge number.
  if (!(elapsed_seconds > 0.0) || current < previous) return 0;
  const double speed = std::trunc(static_cast<double>(current - previous) / elapsed_seconds);
  if (!(speed > 0.0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Converting a double outside the target's range is undefined, so the checks above leave only
  // values from 1 to below 2^64.
  return static_cast<std::uint64_t>(speed);
}

// Wall-clock time, used for stamping events; it can jump, so speeds are measured with now()
// instead.
std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<void, std::string> emit_traffic_update(const TrafficEvent& event) {
  return app::try_emit_event(kTrafficUpdate, to_json(event));
}

TrafficEmitter::TrafficEmitter(Clock clock, std::chrono::milliseconds min_interval)
    : PollingEmitter("Traffic", kTrafficLog, min_interval), clock_(std::move(clock)) {}

TrafficEmitter::~TrafficEmitter() {
  stop_loop();
}

TrafficEmitter& TrafficEmitter::instance() {
  static auto* emitter = new TrafficEmitter();  // never freed: loops may outlive statics
  return *emitter;
}

std::chrono::steady_clock::time_point TrafficEmitter::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::pair<std::uint64_t, std::uint64_t> TrafficEmitter::record_sample(
    std::uint64_t upload_total, std::uint64_t download_total) {
  std::lock_guard lock(sample_mutex_);
  return record_sample_locked(upload_total, download_total);
}

// The caller holds sample_mutex_. Returns upload speed, then download speed. The first sample has
// nothing to compare with and yields 0 and 0; if it was 5000/20000 and 6000/26000 follows 2 s
// later, the result is 500 and 3000.
std::pair<std::uint64_t, std::uint64_t> TrafficEmitter::record_sample_locked(
    std::uint64_t upload_total, std::uint64_t download_total) {
  const auto t = now();
  std::pair<std::uint64_t, std::uint64_t> speeds{0, 0};
  if (last_sample_time_) {
    // A clock that stood still or went back counts as no time elapsed, for which speed_of()
    // returns 0.
    const auto elapsed = t > *last_sample_time_ ? t - *last_sample_time_
                                                : std::chrono::steady_clock::duration::zero();
    const double seconds = std::chrono::duration<double>(elapsed).count();
    speeds = {speed_of(last_upload_total_, upload_total, seconds),
              speed_of(last_download_total_, download_total, seconds)};
  }
  // Stored even when a speed came out as 0, so counting resumes from a lowered total: 9000 to 200
  // gives 0, then 200 to 700 over 1 s gives 500.
  last_upload_total_ = upload_total;
  last_download_total_ = download_total;
  last_sample_time_ = t;
  return speeds;
}

std::expected<void, std::string> TrafficEmitter::sample_and_emit(std::uint64_t upload_total,
                                                                 std::uint64_t download_total,
                                                                 TrafficEvent& event) {
  std::lock_guard lock(sample_mutex_);
  // The locked variant is needed here: record_sample() would take sample_mutex_ a second time on
  // this thread.
  auto [up, down] = record_sample_locked(upload_total, download_total);
  event = TrafficEvent{up, down, upload_total, download_total, unix_millis_now()};
  return emit_traffic_update(event);
}

// Works whether or not the loop runs, and reads the settings afresh, so it follows a configure()
// that a running loop has not taken up.
std::expected<TrafficEvent, std::string> TrafficEmitter::emit_once() {
  EndpointClient client;
  auto totals = fetch_connection_totals(client.get(config()));
  if (!totals)
    return std::unexpected(fmt::format("Failed to get traffic data: {}", totals.error().reason()));
  TrafficEvent event;
  // The sample is stored before the send, so a failed emission still moves the baseline for the
  // next speeds.
  if (auto sent = sample_and_emit(totals->upload_total, totals->download_total, event); !sent) {
    return std::unexpected(fmt::format("Failed to emit traffic event: {}", sent.error()));
  }
  return event;
}

void TrafficEmitter::run(std::stop_token stop, px::BackgroundLoop& loop, EmitterConfig config) {
  EndpointClient client;
  const auto interval = poll_interval(config);
  while (true) {
    // The pause comes before the poll, so the first event follows one interval after the start.
    if (!loop.wait_for(stop, interval)) {
      PX_DEBUG(kTrafficLog, "Traffic polling loop received stop signal");
      break;
    }
    // stop() clears running_ before it stops the loop, so a round that wakes in between ends here
    // without polling.
    if (!is_running()) break;
    auto totals = fetch_connection_totals(client.get(config));
    if (totals) {
      PX_DEBUG(kTrafficLog, "[Traffic] Got traffic: up={}, down={}", totals->upload_total,
               totals->download_total);
      TrafficEvent event;
      if (auto sent = sample_and_emit(totals->upload_total, totals->download_total, event); !sent) {
        PX_WARN(kTrafficLog, "Failed to emit traffic event: {}", sent.error());
      }
    } else {
      PX_WARN(kTrafficLog, "Failed to get traffic data: {}", totals.error().reason());
      // A failed read is shown as zero speeds and totals, but the stored sample stays. The next
      // good read therefore averages over the whole gap: 3000 more bytes after 3 s gives 1000 per
      // second.
      TrafficEvent zero;
      zero.timestamp = unix_millis_now();
      if (auto sent = emit_traffic_update(zero); !sent) {
        PX_WARN(kTrafficLog, "Failed to emit zero traffic event: {}", sent.error());
      }
    }
  }
  PX_DEBUG(kTrafficLog, "Traffic polling loop exited");
}

}  // namespace pexora::events
