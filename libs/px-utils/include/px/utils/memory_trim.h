// Giving freed heap memory back to the system. The allocator keeps what a
// large reply or configuration freed in its heap, so the program would keep
// the peak of its largest call for good; a trim after such work returns the
// free pages, and caches kept for the next read (large spare JSON readers)
// go once they have been idle a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace px {

class MemoryTrimmer {
 public:
  struct Options {
    // How long after the first work noted the trim runs; work noted while
    // one is pending joins it, so a busy program trims at most this often.
    std::chrono::milliseconds delay{1'000};
    // Free heap bytes below which a trim is not worth its cost.
    std::size_t min_free_bytes = 4u << 20;
    // The allocator's free bytes and the trim itself (glibc's by default).
    std::function<std::size_t()> free_bytes;
    std::function<void()> trim;
    // Lets idle caches go, before the free bytes are looked at; returns when
    // a cache it kept may go, for another pass then (idle large spare JSON
    // readers by default).
    std::function<std::optional<std::chrono::steady_clock::time_point>(
        std::chrono::steady_clock::time_point now)>
        release_caches;
  };

  explicit MemoryTrimmer(Options options);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Work that may have freed much memory has ended; never blocks on a trim.
  void note_work();

  // The process-wide trimmer.
  static MemoryTrimmer& instance();

 private:
  void run(std::stop_token stop);

  Options options_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::jthread thread_;  // started with the first work noted
};

// The allocator's free bytes in all its arenas; 0 where unknown.
std::size_t heap_free_bytes();
// Returns the allocator's free pages to the system; nothing where unknown.
void trim_heap();
// Every thread allocates from the one main heap, so that trim_heap reaches
// all free memory: glibc's trim leaves the free top of each per-thread arena
// in place. Called before the first thread starts.
void use_one_heap_arena();

}  // namespace px
