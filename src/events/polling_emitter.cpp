#include "events/polling_emitter.h"

#include <algorithm>

#include "px/utils/log.h"

namespace pexora::events {

namespace {
// About 24 days: far beyond any use, and well inside what a steady-clock
// deadline can hold.
constexpr std::uint64_t kMaxPollIntervalMs = std::uint64_t{1} << 31;
}  // namespace

PollingEmitter::PollingEmitter(std::string_view name, std::string_view log_target,
                               std::chrono::milliseconds min_interval)
    : name_(name), log_target_(log_target), min_interval_(min_interval) {}

std::chrono::milliseconds PollingEmitter::poll_interval(const EmitterConfig& config) const {
  const auto configured = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(config.interval_ms, kMaxPollIntervalMs)));
  return std::max(configured, min_interval_);
}

void PollingEmitter::start() {
  std::lock_guard control(control_);
  EmitterConfig copy;
  {
    std::unique_lock lock(state_mutex_);
    if (running_) {
      PX_WARN(log_target_, "{} emitter already running", name_);
      return;
    }
    running_ = true;
    copy = config_;
  }
  // A loop left over from an earlier run has been asked to stop; wait for it
  // so that exactly one loop polls.
  loop_.stop();
  loop_.start([this, copy](std::stop_token stop, px::BackgroundLoop& loop) {
    run(std::move(stop), loop, copy);
  });
  PX_INFO(log_target_, "{} event emitter started", name_);
}

void PollingEmitter::stop() {
  std::lock_guard control(control_);
  {
    std::unique_lock lock(state_mutex_);
    if (!running_) return;
    running_ = false;
  }
  loop_.stop();
  PX_INFO(log_target_, "{} event emitter stopped", name_);
}

void PollingEmitter::configure(EmitterConfig config) {
  std::unique_lock lock(state_mutex_);
  config_ = std::move(config);
}

bool PollingEmitter::is_running() const {
  std::shared_lock lock(state_mutex_);
  return running_;
}

EmitterConfig PollingEmitter::config() const {
  std::shared_lock lock(state_mutex_);
  return config_;
}

}  // namespace pexora::events
