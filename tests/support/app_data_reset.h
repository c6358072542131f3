// The process's state store as a new run finds it: nothing loaded, the
// built-in key. The program has one store for its one state file; tests that
// go through it start each run afresh with this.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "state/app_data.h"

namespace pexora::state {

struct AppDataStoreReset {
  static void reset(AppDataStore& store) {
    std::lock_guard writer(store.writer_mutex_);
    std::unique_lock lock(store.content_mutex_);
    store.content_ = new_app_data();
    store.loaded_.store(false, std::memory_order_release);
    store.failed_loads_.store(0, std::memory_order_release);
    store.last_load_error_.reset();
  }
};

}  // namespace pexora::state

namespace pexora::test_support {

inline void reset_app_data_store() {
  state::AppDataStoreReset::reset(state::app_data_store());
  state::set_app_data_key(state::builtin_app_data_key());
}

}  // namespace pexora::test_support
