// The program's runtime: a worker pool that runs command tasks, a lane for
// the commands that mostly wait, a lane for the requests those commands wait
// for, a blocking pool for operating-system work, and background loops on
// threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

namespace px {

// A pool of threads that grows on demand up to max_threads. Tasks may block
// (command bodies do blocking I/O with time-outs), so a busy pool adds a
// thread instead of queueing behind a slow task; threads are never retired
// before shutdown. The destructor drops tasks that have not started and joins
// every thread after its current task.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; returns false once shutdown has begun.
  bool post(std::function<void()> task);

  // Stops accepting tasks, drops the queue and joins every thread.
  void shutdown();

  std::size_t thread_count() const;
  const std::string& name() const noexcept { return name_; }

 private:
  void worker_loop(std::stop_token stop);

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::list<std::jthread> threads_;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

// The pools of the desktop program.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_worker_limit(),
                   std::size_t blocking = default_blocking_limit(),
                   std::size_t waits = default_wait_limit(),
                   std::size_t probes = default_probe_limit());
  ~Runtime();

  static std::size_t default_worker_limit();
  static std::size_t default_blocking_limit();
  static std::size_t default_wait_limit();
  static std::size_t default_probe_limit();

  // Runs a task detached on the worker pool.
  bool spawn(std::function<void()> task) { return workers_.post(std::move(task)); }
  // Runs a task detached on the wait lane: a task that spends its time
  // waiting for something outside (a readiness poll, a scan), so that any
  // number of them leaves the workers to every other task. Past the lane's
  // limit they queue behind one another, never in front of the workers.
  bool spawn_waiting(std::function<void()> task) { return waits_.post(std::move(task)); }
  // Runs a task detached on the probe lane: one request to an outside peer,
  // with its own time-out, whose result a task on the wait lane collects.
  // A probe waits for nothing in the program, so whatever fills the other
  // pools, a probe that was queued gets its thread.
  bool spawn_probe(std::function<void()> task) { return probes_.post(std::move(task)); }

  // Runs fn on the blocking pool and waits for its result; an exception of fn
  // is rethrown in the caller.
  template <typename Fn>
  std::invoke_result_t<Fn> run_blocking(Fn&& fn) {
    using R = std::invoke_result_t<Fn>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Fn>(fn));
    std::future<R> result = task->get_future();
    if (!blocking_.post([task] { (*task)(); })) {
      (*task)();  // the pool is closing: run in the caller rather than never
    }
    return result.get();
  }

  void shutdown();

  ThreadPool& workers() noexcept { return workers_; }
  ThreadPool& blocking() noexcept { return blocking_; }
  ThreadPool& waits() noexcept { return waits_; }
  ThreadPool& probes() noexcept { return probes_; }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
  ThreadPool waits_;
  ThreadPool probes_;
};

// The program's runtime, installed once at start-up; null before (and in
// tests that install none).
void set_process_runtime(Runtime* runtime) noexcept;
Runtime* process_runtime() noexcept;

// Runs blocking operating-system work (file stores, archives) on the
// process runtime's blocking pool and waits for it; inline without one.
template <typename Fn>
std::invoke_result_t<Fn> run_blocking(Fn&& fn) {
  if (Runtime* rt = process_runtime()) return rt->run_blocking(std::forward<Fn>(fn));
  return std::forward<Fn>(fn)();
}

// A periodic or long-running job on a thread of its own. Exactly one body
// runs per object whatever the order of start and stop calls, from whatever
// threads: start() while a body runs that was not asked to stop does
// nothing, a body that was asked to stop is waited for before the next one
// begins, and stop() waits until the body has returned. A body may stop its
// own loop (a thread cannot wait for itself, so there stop() only asks).
class BackgroundLoop {
 public:
  // The body gets the loop's stop token and this object, through which it
  // waits; it returns when the token is stopped or when it is done.
  using Body = std::function<void(std::stop_token, BackgroundLoop&)>;
  using Clock = std::chrono::steady_clock;

  BackgroundLoop();
  // Stops the loop; on the loop's own thread the body is only asked to stop
  // and its thread left to end by itself.
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Starts the body; false when one runs that was not asked to stop, and on
  // the loop's own thread (which cannot wait for the body it is running).
  bool start(Body body);
  // Asks the body to stop and wakes its wait; never waits. Safe at any time
  // from any thread, the loop's own included.
  void request_stop();
  // request_stop, then waits until the body has returned. On the loop's own
  // thread it only asks; the next start or stop from another thread, or the
  // destructor, collects the thread.
  void stop();

  // A body has started and not yet returned.
  bool running() const;
  // The running body has been asked to stop.
  bool stop_requested() const;
  // Whether the caller runs on this loop's thread.
  bool on_loop_thread() const noexcept;

  // Waits for the duration, until the time point, or until notify(); false
  // when stop was requested, true otherwise.
  bool wait_for(std::stop_token stop, Clock::duration d);
  bool wait_until(std::stop_token stop, Clock::time_point t);
  // Wakes a waiting body without stopping it (e.g. after reconfiguration).
  void notify();

 private:
  // What the loop's thread uses after its body has returned; it outlives the
  // object when the body destroyed it.
  struct Shared {
    std::atomic<bool> running{false};
    mutable std::mutex stop_mutex;
    std::stop_source stop{std::nostopstate};  // the current body's
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    bool notified = false;
    // Held by start() until it is done with the object, so that a body which
    // destroys its own loop cannot do so under start()'s feet.
    std::mutex start_gate;
  };

  std::mutex control_;  // serialises start and stop from outside the loop
  std::thread thread_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace px
