// The traffic emitter: polls the core's byte totals at an interval and pushes
// "traffic-update" with the speeds since the previous sample. Also the
// settings record shared with the status emitter and the connections read
// both emitters make, reduced to its totals.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/api/controller_client.h"
#include "events/polling_emitter.h"
#include "px/utils/app_error.h"
#include "px/utils/runtime.h"

namespace pexora::events {

// Where an emitter's requests go right now: the configured address, or the
// core manager's current one. A secret given alone overrides the followed one.
struct ResolvedEndpoint {
  std::string base_url;
  std::optional<std::string> secret;
  bool operator==(const ResolvedEndpoint&) const = default;
};
ResolvedEndpoint resolve_endpoint(const EmitterConfig& config);

// Keeps one client per endpoint, rebuilding it only when the endpoint moves.
class EndpointClient {
 public:
  const core::api::CoreApiClient& get(const EmitterConfig& config);

 private:
  std::optional<ResolvedEndpoint> endpoint_;
  core::api::CoreApiClient client_;
};

// The parts of a GET /connections reply the emitters use.
struct ConnectionTotals {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t active_count = 0;  // 0 when the list is absent or null
};

// One connections read, reduced to what the emitters need.
std::expected<ConnectionTotals, px::AppError> fetch_connection_totals(
    const core::api::CoreApiClient& client);

struct TrafficEvent {
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::int64_t timestamp = 0;  // ms since the Unix epoch
};
nlohmann::ordered_json to_json(const TrafficEvent& event);

// Bytes per second for a delta over elapsed seconds: truncated, saturated,
// 0 for a total that went down or no elapsed time.
std::uint64_t speed_of(std::uint64_t previous, std::uint64_t current, double elapsed_seconds);

std::int64_t unix_millis_now();

// Emits "traffic-update"; why it could not otherwise.
std::expected<void, std::string> emit_traffic_update(const TrafficEvent& event);

class TrafficEmitter final : public PollingEmitter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // min_interval: the floor of the loop's pause (tests poll faster).
  explicit TrafficEmitter(Clock clock = {},
                          std::chrono::milliseconds min_interval = kMinPollInterval);
  ~TrafficEmitter();

  // The process-wide emitter the commands control.
  static TrafficEmitter& instance();

  // The sample step: speeds against the previous sample, which it replaces.
  std::pair<std::uint64_t, std::uint64_t> record_sample(std::uint64_t upload_total,
                                                        std::uint64_t download_total);

  // One poll, sample and emission now, with the current settings; the
  // rejection text otherwise.
  std::expected<TrafficEvent, std::string> emit_once();

 private:
  void run(std::stop_token stop, px::BackgroundLoop& loop, EmitterConfig config) override;
  std::chrono::steady_clock::time_point now() const;
  std::pair<std::uint64_t, std::uint64_t> record_sample_locked(std::uint64_t upload_total,
                                                               std::uint64_t download_total);
  // The sample step and the emission of its event under one lock, so that
  // events leave in the order of their samples; event is what was sent.
  std::expected<void, std::string> sample_and_emit(std::uint64_t upload_total,
                                                   std::uint64_t download_total,
                                                   TrafficEvent& event);

  Clock clock_;
  // The stored sample, held from a sample until its event has left.
  std::mutex sample_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_sample_time_;
  std::uint64_t last_upload_total_ = 0;
  std::uint64_t last_download_total_ = 0;
};

}  // namespace pexora::events
