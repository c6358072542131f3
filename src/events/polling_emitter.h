// What the traffic and status emitters share: a background loop polling the
// core's controller, started, stopped and configured from commands. Exactly
// one loop runs whatever the order of those calls: start and stop are
// serialised, and a start waits for a loop that is still winding down.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "px/utils/runtime.h"

namespace pexora::events {

inline constexpr std::uint64_t kDefaultEmitterIntervalMs = 1000;
// The shortest pause between two rounds of a loop, whatever interval was
// configured: shorter would poll the controller in a busy loop.
inline constexpr std::chrono::milliseconds kMinPollInterval{100};

// Settings of one emitter. Without a base URL the emitter follows the
// controller of the last core start (address and secret), looked up every
// cycle, so a moved port or a new secret is picked up without a configure.
struct EmitterConfig {
  std::optional<std::string> api_base_url;
  std::optional<std::string> api_secret;
  std::uint64_t interval_ms = kDefaultEmitterIntervalMs;
};

class PollingEmitter {
 public:
  PollingEmitter(const PollingEmitter&) = delete;
  PollingEmitter& operator=(const PollingEmitter&) = delete;

  void start();
  void stop();
  // Replaces the settings; a running loop keeps those it started with.
  void configure(EmitterConfig config);
  bool is_running() const;
  EmitterConfig config() const;

 protected:
  // name: "Traffic" or "Status", for the log lines; log_target: the
  // emitter's own log target; min_interval: the floor of the loop's pause.
  PollingEmitter(std::string_view name, std::string_view log_target,
                 std::chrono::milliseconds min_interval);
  // The derived emitter stops the loop in its own destructor, before the
  // members its loop uses go away.
  ~PollingEmitter() = default;
  void stop_loop() { loop_.stop(); }
  // The pause between the loop's rounds: the configured interval, raised to
  // the floor (and held to what the clock can add without overflowing).
  std::chrono::milliseconds poll_interval(const EmitterConfig& config) const;

  virtual void run(std::stop_token stop, px::BackgroundLoop& loop, EmitterConfig config) = 0;

  mutable std::shared_mutex state_mutex_;
  EmitterConfig config_;
  bool running_ = false;

 private:
  std::string_view name_;
  std::string_view log_target_;
  std::chrono::milliseconds min_interval_;
  std::mutex control_;
  px::BackgroundLoop loop_;
};

}  // namespace pexora::events
