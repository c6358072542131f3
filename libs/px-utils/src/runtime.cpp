#include "px/utils/runtime.h"

#include <algorithm>

#include "os/thread_name.h"

namespace px {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() {
  shutdown();
}

bool ThreadPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    ready_.notify_one();
    return true;
  }
  if (threads_.size() < max_threads_) {
    threads_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
    os::set_thread_name(threads_.back(), name_);
  } else {
    ready_.notify_one();
  }
  return true;
}

void ThreadPool::worker_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool have = ready_.wait(lock, stop, [this] { return !queue_.empty() || closed_; });
    --idle_;
    if (!have || closed_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

void ThreadPool::shutdown() {
  std::list<std::jthread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (auto& t : threads) {
    t.request_stop();
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();  // shutdown from inside a task of this pool
  }
  // dropped tasks are destroyed here, outside the lock
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::size_t waits, std::size_t probes)
    : workers_("px-worker", workers),
      blocking_("px-blocking", blocking),
      waits_("px-wait", waits),
      probes_("px-probe", probes) {}

Runtime::~Runtime() {
  shutdown();
}

std::size_t Runtime::default_worker_limit() {
  return std::max<std::size_t>(16, 4 * std::max(1U, std::thread::hardware_concurrency()));
}

std::size_t Runtime::default_blocking_limit() {
  return 64;
}

std::size_t Runtime::default_wait_limit() {
  return 64;
}

std::size_t Runtime::default_probe_limit() {
  return 64;
}

void Runtime::shutdown() {
  workers_.shutdown();
  // The waits are joined while their probes still run, so a wait that
  // collects probes ends as it would have.
  waits_.shutdown();
  probes_.shutdown();
  blocking_.shutdown();
}

namespace {
std::atomic<Runtime*> g_process_runtime{nullptr};
}

void set_process_runtime(Runtime* runtime) noexcept {
  g_process_runtime.store(runtime);
}
Runtime* process_runtime() noexcept {
  return g_process_runtime.load();
}

namespace {
// The shared state of the loop whose body runs on this thread, if any.
thread_local const void* t_current_loop = nullptr;
}  // namespace

BackgroundLoop::BackgroundLoop() : shared_(std::make_shared<Shared>()) {}

BackgroundLoop::~BackgroundLoop() {
  if (on_loop_thread()) {
    request_stop();
    // From here on the thread touches only the shared state it holds.
    if (thread_.joinable()) thread_.detach();
    return;
  }
  stop();
}

bool BackgroundLoop::on_loop_thread() const noexcept {
  return t_current_loop == shared_.get();
}

bool BackgroundLoop::start(Body body) {
  if (on_loop_thread()) return false;
  std::unique_lock control(control_);
  if (shared_->running.load() && !stop_requested()) return false;
  // A body that ended by itself, or one still winding down after a stop.
  if (thread_.joinable()) thread_.join();
  std::stop_source source;
  {
    std::lock_guard lock(shared_->stop_mutex);
    shared_->stop = source;
  }
  {
    std::lock_guard lock(shared_->wait_mutex);
    shared_->notified = false;
  }
  shared_->running.store(true);
  // The new body waits at the gate until this call no longer touches the
  // object, which the body may destroy. The gate is taken only now, after the
  // join above, and nothing is waited for while it is held.
  std::shared_ptr<Shared> shared = shared_;
  std::unique_lock gate(shared->start_gate);
  thread_ = std::thread(
      [this, shared, body = std::move(body), token = source.get_token()]() mutable {
        t_current_loop = shared.get();
        { std::lock_guard published(shared->start_gate); }
        body(std::move(token), *this);
        shared->running.store(false);
      });
  control.unlock();
  gate.unlock();
  return true;
}

void BackgroundLoop::request_stop() {
  {
    std::lock_guard lock(shared_->stop_mutex);
    shared_->stop.request_stop();
  }
  std::lock_guard lock(shared_->wait_mutex);  // so a body about to wait cannot miss it
  shared_->wake.notify_all();
}

void BackgroundLoop::stop() {
  // The loop's own thread must not take the lock: a stop from outside may
  // hold it while it waits for this very thread.
  if (on_loop_thread()) {
    request_stop();
    return;
  }
  std::lock_guard control(control_);
  request_stop();
  if (thread_.joinable()) thread_.join();
}

bool BackgroundLoop::running() const {
  return shared_->running.load();
}

bool BackgroundLoop::stop_requested() const {
  std::lock_guard lock(shared_->stop_mutex);
  return shared_->stop.stop_requested();
}

bool BackgroundLoop::wait_for(std::stop_token stop, Clock::duration d) {
  std::unique_lock lock(shared_->wait_mutex);
  const bool woke = shared_->wake.wait_for(lock, stop, d, [this] { return shared_->notified; });
  if (stop.stop_requested()) return false;
  if (woke) shared_->notified = false;
  return true;
}

bool BackgroundLoop::wait_until(std::stop_token stop, Clock::time_point t) {
  std::unique_lock lock(shared_->wait_mutex);
  const bool woke = shared_->wake.wait_until(lock, stop, t, [this] { return shared_->notified; });
  if (stop.stop_requested()) return false;
  if (woke) shared_->notified = false;
  return true;
}

void BackgroundLoop::notify() {
  {
    std::lock_guard lock(shared_->wait_mutex);
    shared_->notified = true;
  }
  shared_->wake.notify_all();
}

}  // namespace px
