// The process-wide core manager of a test binary whose tests start the
// stand-in core through the commands. It runs the core from the data
// directory's "bin", where the commands' search finds it too; waits up to a
// minute for it and for its configuration check (an instrumented core on a
// loaded machine may take seconds to answer); reaches the helper service a
// test hands it; and passes its readiness pauses at once while a test asks,
// so that a core that never answers is given up after its whole wait without
// the wait. The binary installs it before any test runs:
//
//   const auto* const kCore =
//       ::testing::AddGlobalTestEnvironment(new test_support::TestCoreEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/manager.h"
#include "px/utils/paths.h"
#include "support/test_paths.h"

namespace pexora::test_support {

// Where the commands and the manager find the stand-in core.
inline std::filesystem::path standin_core_path() {
  return *px::app_data_dir() / "bin" / "mihomo";
}

class TestCoreParts {
 public:
  using Clock = std::chrono::steady_clock;

  static TestCoreParts& get() {
    static auto* parts = new TestCoreParts;  // the manager outlives the tests
    return *parts;
  }

  // The helper service the manager reaches; null: none.
  void use_service(std::shared_ptr<core::ServiceClient> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
  }
  void skip_ready_pauses(bool skip) { skip_.store(skip); }

  core::CoreManagerOptions options() {
    core::CoreManagerOptions options = core::program_core_options();
    options.ready_timeout = std::chrono::seconds(60);
    options.config_check_timeout = std::chrono::seconds(60);
    options.sidecar_program = []() -> core::PathOrError { return standin_core_path(); };
    options.service = [this] {
      std::lock_guard lock(mutex_);
      return service_;
    };
    // The clock runs ahead by every pause passed at once.
    options.ready_clock = [this] { return Clock::now() + Clock::duration(skipped_.load()); };
    options.ready_sleep = [this](Clock::duration pause) {
      if (skip_.load()) {
        skipped_ += pause.count();
      } else {
        std::this_thread::sleep_for(pause);
      }
    };
    return options;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<core::ServiceClient> service_;
  std::atomic<bool> skip_{false};
  std::atomic<Clock::rep> skipped_{0};
};

class TestCoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ensure_test_paths();
    ASSERT_TRUE(core::install_core_manager(
        std::make_shared<core::CoreManager>(TestCoreParts::get().options())))
        << "a core manager was in use before the tests";
  }
};

}  // namespace pexora::test_support
