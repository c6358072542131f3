#include "px/utils/memory_trim.h"

#include <utility>

#include "os/heap.h"
#include "px/utils/strict_dom.h"

namespace px {

std::size_t heap_free_bytes() {
  return os::heap_free_bytes();
}

void trim_heap() {
  os::trim_heap();
}

void use_one_heap_arena() {
  os::use_one_heap_arena();
}

MemoryTrimmer::MemoryTrimmer(Options options) : options_(std::move(options)) {
  if (!options_.free_bytes) options_.free_bytes = heap_free_bytes;
  if (!options_.trim) options_.trim = trim_heap;
  if (!options_.release_caches) {
    options_.release_caches = [](std::chrono::steady_clock::time_point now) {
      return json::release_idle_readers(now);
    };
  }
}

// The thread, declared last, is stopped and joined before the rest goes.
MemoryTrimmer::~MemoryTrimmer() = default;

MemoryTrimmer& MemoryTrimmer::instance() {
  // Never destroyed: a task that ends while the process exits may still
  // note its work.
  static auto* trimmer = new MemoryTrimmer(Options{});
  return *trimmer;
}

void MemoryTrimmer::note_work() {
  std::lock_guard lock(mutex_);
  const auto due = std::chrono::steady_clock::now() + options_.delay;
  // A pass already due by then takes this work too; a later one (for an
  // idle cache) comes sooner.
  if (due_ && *due_ <= due) return;
  due_ = due;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      due_.reset();  // no thread now: the next work tries again
      return;
    }
  }
  wake_.notify_all();
}

void MemoryTrimmer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!due_) {
      wake_.wait(lock, stop, [this] { return due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    // Until the pass is due, or sooner when work brings it forward.
    if (wake_.wait_until(lock, stop, due, [this, due] { return !due_ || *due_ < due; })) {
      continue;
    }
    if (stop.stop_requested()) break;
    due_.reset();
    lock.unlock();
    const auto again = options_.release_caches(std::chrono::steady_clock::now());
    lock.lock();
    if (again && (!due_ || *again < *due_)) due_ = *again;
    lock.unlock();
    if (options_.free_bytes() >= options_.min_free_bytes) options_.trim();
    lock.lock();
  }
}

}  // namespace px
