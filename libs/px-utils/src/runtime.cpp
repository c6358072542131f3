#include "px/utils/runtime.h"

#include <pthread.h>

#include <algorithm>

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
    std::string thread_name = name_.substr(0, 15);  // the kernel's limit
    pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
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

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_("px-worker", workers), blocking_("px-blocking", blocking) {}

Runtime::~Runtime() {
  shutdown();
}

std::size_t Runtime::default_worker_limit() {
  return std::max<std::size_t>(16, 4 * std::max(1U, std::thread::hardware_concurrency()));
}

std::size_t Runtime::default_blocking_limit() {
  return 64;
}

void Runtime::shutdown() {
  workers_.shutdown();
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

bool BackgroundLoop::start(Body body) {
  std::lock_guard control(control_);
  if (active_.load()) return false;
  if (thread_.joinable()) thread_.join();  // a body that ended by itself
  {
    std::lock_guard lock(wait_mutex_);
    notified_ = false;
  }
  active_.store(true);
  thread_ = std::jthread([this, body = std::move(body)](std::stop_token stop) {
    body(stop, *this);
    active_.store(false);
  });
  return true;
}

void BackgroundLoop::stop() {
  std::lock_guard control(control_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the body stops itself; it ends after returning
    return;
  }
  thread_.join();
  active_.store(false);
}

bool BackgroundLoop::running() const {
  return active_.load();
}

bool BackgroundLoop::wait_for(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::unique_lock lock(wait_mutex_);
  bool woke = wake_.wait_for(lock, stop, d, [this] { return notified_; });
  if (stop.stop_requested()) return false;
  if (woke) notified_ = false;
  return true;
}

void BackgroundLoop::notify() {
  {
    std::lock_guard lock(wait_mutex_);
    notified_ = true;
  }
  wake_.notify_all();
}

}  // namespace px
