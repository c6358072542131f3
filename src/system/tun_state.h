// The process-wide record of whether TUN mode is on, as the TUN commands
// keep it and the proxy status reports it.
#pragma once

#include <shared_mutex>

namespace pexora::system {

struct TunState {
  bool enabled = false;
};

class TunManager {
 public:
  TunState state() const {
    std::shared_lock lock(mutex_);
    return state_;
  }
  void set_enabled(bool enabled) {
    std::unique_lock lock(mutex_);
    state_.enabled = enabled;
  }

 private:
  mutable std::shared_mutex mutex_;
  TunState state_;
};

// Created on first use and never freed.
inline TunManager& tun_manager() {
  static auto* manager = new TunManager;
  return *manager;
}

}  // namespace pexora::system
