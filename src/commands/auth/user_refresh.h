// The periodic user refresh, one loop per object on a px::BackgroundLoop.
// stop() never waits (the expiry handling calls it from inside a pass);
// start() ends a task that was told to stop before it starts the next, so
// one loop runs whatever the order of start and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "app/command.h"
#include "px/utils/runtime.h"

namespace pexora::commands {

class UserRefreshTask {
 public:
  using Pass = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  UserRefreshTask(Clock::duration period, Pass pass);
  UserRefreshTask(const UserRefreshTask&) = delete;
  UserRefreshTask& operator=(const UserRefreshTask&) = delete;

  // False (and a warning) when a task already runs.
  bool start();
  // Signals the task and wakes it; never waits for it.
  void stop();
  // Started and not told to stop.
  bool running() const { return loop_.running() && !loop_.stop_requested(); }
  // Loop bodies that have begun and not yet returned: 0 or 1, unless a
  // stopped loop outlived its stop beside a new one.
  int live_loops() const { return live_loops_.load(); }
  void set_period(Clock::duration period);

 private:
  void run(std::stop_token stop, px::BackgroundLoop& loop);
  Clock::duration period() const;

  Pass pass_;
  mutable std::mutex mutex_;
  Clock::duration period_;  // under mutex_
  std::atomic<int> live_loops_{0};
  px::BackgroundLoop loop_;  // last: it ends before the members it uses go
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
