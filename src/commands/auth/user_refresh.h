// The periodic user refresh: one task per object whose running flag is also
// its stop signal. stop() never waits (the expiry handling calls it from
// inside a pass); start() ends a task that was told to stop before it starts
// the next, so one loop runs whatever the order of start and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "app/command.h"

namespace pexora::commands {

class UserRefreshTask {
 public:
  using Pass = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  UserRefreshTask(Clock::duration period, Pass pass);
  ~UserRefreshTask();
  UserRefreshTask(const UserRefreshTask&) = delete;
  UserRefreshTask& operator=(const UserRefreshTask&) = delete;

  // False (and a warning) when a task already runs.
  bool start();
  // Clears the flag and wakes a waiting task; never waits for it.
  void stop();
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  // Tasks whose thread has not ended yet.
  int live_loops() const noexcept { return live_.load(std::memory_order_acquire); }
  void set_period(Clock::duration period);

 private:
  void loop(std::stop_token stop, std::uint64_t generation);
  bool current(std::uint64_t generation) const;  // under mutex_

  Pass pass_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  Clock::duration period_;        // under mutex_
  std::uint64_t generation_ = 0;  // under mutex_
  std::jthread thread_;           // under mutex_
  std::atomic<bool> running_{false};
  std::atomic<int> live_{0};
};

// The process-wide task (period 60 s) and its flag.
UserRefreshTask& user_refresh_task();
bool user_refresh_running();
void stop_user_refresh();

// Commands.
void start_user_refresh();
bool get_user_refresh_status();

// One pass of the process-wide task: the user fetched again and announced.
void refresh_user_once();

}  // namespace pexora::commands
