// The periodic user refresh. Each start runs a task of its own on a
// px::BackgroundLoop; stop() never waits (the expiry handling calls it from
// inside a pass), and start() never waits behind a pass of a stopped task:
// that pass finishes on its own, and what it would announce is dropped. One
// task waits for ticks whatever the order of start and stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "app/command.h"
#include "px/utils/runtime.h"

namespace pexora::auth {

class UserRefreshTask {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs the announcement while the pass's task is the current one and not
  // stopped, holding off stop() until it is done; false when it did not run.
  using Publish = std::function<bool(const std::function<void()>& announce)>;
  using Pass = std::function<void()>;
  using PublishingPass = std::function<void(const Publish& publish)>;

  UserRefreshTask(Clock::duration period, Pass pass);
  UserRefreshTask(Clock::duration period, PublishingPass pass);
  ~UserRefreshTask();
  UserRefreshTask(const UserRefreshTask&) = delete;
  UserRefreshTask& operator=(const UserRefreshTask&) = delete;

  // False (and a warning) when a task already runs.
  bool start();
  // Signals the task and wakes it; waits at most for an announcement under
  // way, never for a pass.
  void stop();
  // Started and not told to stop.
  bool running() const;
  // Tasks whose thread has not ended yet: the current one, and a stopped one
  // still finishing its pass.
  int live_loops() const;
  void set_period(Clock::duration period);

 private:
  struct Task {
    std::uint64_t generation = 0;
    bool in_pass = false;  // under mutex_
    px::BackgroundLoop loop;
  };

  void run(std::stop_token stop, px::BackgroundLoop& loop, Task& task);
  bool publish(std::uint64_t generation, const std::function<void()>& announce);
  Clock::duration period() const;

  PublishingPass pass_;
  std::mutex control_;        // serialises start() and the destructor
  mutable std::mutex mutex_;  // the fields below
  Clock::duration period_;
  // Bumped by every start and stop: a pass announces only while it still
  // holds the current value.
  std::uint64_t generation_ = 0;
  std::unique_ptr<Task> current_;
  // Stopped tasks whose pass was still under way; reaped once they end.
  std::vector<std::unique_ptr<Task>> finishing_;
};

// The process-wide task (period 60 s) and its flag.
UserRefreshTask& user_refresh_task();
bool user_refresh_running();
void stop_user_refresh();

// One pass of the process-wide task: the user fetched again and announced,
// through publish when a task runs the pass.
void refresh_user_once();
void refresh_user_once(const UserRefreshTask::Publish& publish);

}  // namespace pexora::auth
