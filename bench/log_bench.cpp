// Log throughput: a record formatted, scrambled, Base64-encoded and written to
// the day's file, from 1 thread beside one write(2) of a line of the same
// length to a file opened and emptied the same way, and from 8 threads; and
// the cost of a filtered-out record.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "px/utils/log.h"
#include "utils/logger.h"

namespace {

constexpr std::string_view log_target = "pexora_lib::bench";

// The benchmark's folder, removed when the program ends. The path is never
// destroyed, so the exit handler still has it after the statics are gone.
const std::filesystem::path& bench_dir() {
  static const std::filesystem::path* const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "px-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* path = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_dir(), ec);
    });
    return path;
  }();
  return *dir;
}

void install_file_log() {
  static bool done = [] {
    ::setenv("TROVADEX_LOG", "info", 1);
    pexora::utils::LogConfig config;
    config.log_dir = bench_dir() / "logs";
    if (!pexora::utils::init_logger(config)) std::abort();
    return true;
  }();
  (void)done;
}

// The logger's file and the reference's are both emptied before each chunk
// of this many lines, so the two loops write into files of the same sizes.
constexpr int kChunk = 20'000;

std::filesystem::path day_file() {
  for (const auto& entry : std::filesystem::directory_iterator(bench_dir() / "logs")) {
    return entry.path();
  }
  std::abort();
}

void empty_file(const std::filesystem::path& path) {
  if (::truncate(path.c_str(), 0) != 0) std::abort();
}

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double us_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

// The thread's time in user space and in the kernel so far (the kernel
// shares the thread's time out between the two as it samples it, so the
// split is a close estimate over a chunk, not exact).
std::pair<double, double> thread_user_system_us() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return {us_of(usage.ru_utime), us_of(usage.ru_stime)};
}

// Wall and thread CPU time (user and system) per line of one chunk: on a
// loaded machine the wall time also holds the time the thread waited for a
// core. The CPU time is also split into user and system time: the record's
// own code against the write system call.
struct PerLine {
  double wall_us;
  double cpu_us;
  double user_us;
  double system_us;
};

template <typename F>
PerLine chunk_us(F&& write_one) {
  const auto [user_started, system_started] = thread_user_system_us();
  const double cpu_started = thread_cpu_us();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kChunk; ++i) write_one(i);
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
          .count();
  const double cpu = thread_cpu_us() - cpu_started;
  const auto [user, system] = thread_user_system_us();
  return {wall / kChunk, cpu / kChunk, (user - user_started) / kChunk,
          (system - system_started) / kChunk};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The first chunk of each loop in the process (cold) and the later ones
// (warm, of which the median counts).
struct ChunkTimes {
  bool has_cold = false;
  PerLine cold{};
  std::vector<double> warm_wall;
  std::vector<double> warm_cpu;
  std::vector<double> warm_user;
  std::vector<double> warm_system;
  void add(PerLine t) {
    if (!has_cold) {
      cold = t;
      has_cold = true;
    } else {
      warm_wall.push_back(t.wall_us);
      warm_cpu.push_back(t.cpu_us);
      warm_user.push_back(t.user_us);
      warm_system.push_back(t.system_us);
    }
  }
  double wall() const { return warm_wall.empty() ? cold.wall_us : median(warm_wall); }
  double cpu() const { return warm_cpu.empty() ? cold.cpu_us : median(warm_cpu); }
  double user() const { return warm_user.empty() ? cold.user_us : median(warm_user); }
  double system() const { return warm_system.empty() ? cold.system_us : median(warm_system); }
};

// One write(2) per line, `length` bytes with the line break, to a file
// opened with the logger's flags and emptied at the same points: the least a
// record that reaches the disk can cost.
void reference_chunks(std::size_t length, int chunks, ChunkTimes& times) {
  const std::string path = (bench_dir() / "reference.log").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const std::string line = std::string(length - 1, 'x') + "\n";
  for (int c = 0; c < chunks; ++c) {
    empty_file(path);
    times.add(chunk_us([&](int) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }));
  }
  ::close(fd);
  std::filesystem::remove(path);
}

// A record a line, one thread, in chunks of kChunk records; each iteration
// is one chunk. The numbers logged keep six digits, so every line is as long
// and the reference's line is the length read back from the file.
void BM_LogRecord(benchmark::State& state) {
  install_file_log();
  static ChunkTimes records;
  static ChunkTimes reference;
  const std::filesystem::path file = day_file();
  std::size_t line_length = 0;
  int chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_file(file);
    state.ResumeTiming();
    records.add(chunk_us([](int i) {
      const std::int64_t n = 100'000 + i;
      PX_INFO_F(log_target, ({{"node", "香港 01"}, {"delay", n}}),
                "[Bench] delay test finished for {}", n);
    }));
    state.PauseTiming();
    const auto size = std::filesystem::file_size(file);
    if (size % kChunk != 0) std::abort();  // lines of unequal length
    line_length = size / kChunk;
    ++chunks;
    state.ResumeTiming();
  }
  reference_chunks(line_length, std::max(chunks, 5), reference);
  state.counters["line_bytes"] = static_cast<double>(line_length);
  state.counters["us"] = records.wall();
  state.counters["ref_us"] = reference.wall();
  state.counters["ratio"] = records.wall() / reference.wall();
  state.counters["cpu_ratio"] = records.cpu() / reference.cpu();
  state.counters["cpu_us"] = records.cpu();
  state.counters["cpu_ref_us"] = reference.cpu();
  // The split of the CPU time: the record's user-space code and its write,
  // beside the reference's (whose user time is its loop alone).
  state.counters["user_us"] = records.user();
  state.counters["sys_us"] = records.system();
  state.counters["user_ref_us"] = reference.user();
  state.counters["sys_ref_us"] = reference.system();
  state.counters["cold_ratio"] = records.cold.wall_us / reference.cold.wall_us;
  state.counters["cold_cpu_ratio"] = records.cold.cpu_us / reference.cold.cpu_us;
  state.counters["goal"] = 1.1;
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_LogRecord);

// Eight threads logging at once into the one file, which grows throughout.
void BM_LogRecordThreads(benchmark::State& state) {
  install_file_log();
  std::int64_t n = 0;
  for (auto _ : state) {
    PX_INFO_F(log_target, ({{"node", "香港 01"}, {"delay", n}}),
              "[Bench] delay test finished for {}", n);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordThreads)->Threads(8)->UseRealTime();

void BM_LogFilteredOut(benchmark::State& state) {
  install_file_log();
  for (auto _ : state) PX_DEBUG(log_target, "[Bench] never written {}", 1);
}
BENCHMARK(BM_LogFilteredOut);

void BM_ScrambleLine(benchmark::State& state) {
  std::string line(200, 'x');
  auto key = pexora::utils::builtin_log_scramble_key();
  for (auto _ : state) benchmark::DoNotOptimize(pexora::utils::scramble_line(line, key));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ScrambleLine);

}  // namespace
