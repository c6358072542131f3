#include "events/polling_emitter.h"

#include "px/utils/log.h"

namespace pexora::events {

PollingEmitter::PollingEmitter(std::string_view name, std::string_view log_target)
    : name_(name), log_target_(log_target) {}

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
