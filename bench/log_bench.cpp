// Log throughput: a record formatted, scrambled, Base64-encoded and written to
// the day's file, from 1 thread beside one write(2) of a line of the same
// length to a file opened and emptied the same way, and beside the least a
// record written in its own thread can do; from 8 threads; and the cost of a
// filtered-out record.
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

#include "px/utils/base64.h"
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

// The record's JSON line as the logger made it: the file's first line,
// decoded and unscrambled with the key.
std::string first_record_json(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) std::abort();
  char buffer[4096];
  if (std::fgets(buffer, sizeof buffer, f) == nullptr) std::abort();
  std::fclose(f);
  std::string_view text(buffer);
  if (!text.ends_with('\n')) std::abort();
  auto bytes = px::base64_decode(text.substr(0, text.size() - 1));
  if (!bytes) std::abort();
  const auto key = pexora::utils::builtin_log_scramble_key();
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] ^= static_cast<char>(key[i % 32]);
  return *bytes;
}

void put_digits(char* at, unsigned value, int count) {
  for (int k = count - 1; k >= 0; --k) {
    at[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// A file opened with the logger's flags, emptied before each chunk.
class ChunkFile {
 public:
  explicit ChunkFile(const char* name) : path_((bench_dir() / name).string()) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
  }
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  ~ChunkFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  template <typename F>
  void chunk(ChunkTimes& times, F&& line_of) {
    empty_file(path_);
    times.add(chunk_us([&](int i) {
      const std::string_view line = line_of(i);
      if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::abort();
      }
    }));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The references, in alternate chunks so that both see the same state of
// the machine:
// - one write(2) per line of the record's length: the least a record that
//   reaches the disk can cost;
// - the floor: the least any record written in the calling thread does
//   beside that write, on the record's own line (`json`, whose number is
//   `first`, written as `length` bytes): read the clock, put the time of
//   day and the record's number into the line in place, scramble and
//   encode it, write it. No filter, no formatting, no escaping, no lock:
//   what is left of a record when all that can be done once per call site
//   is.
void reference_chunks(std::string json, std::int64_t first, std::size_t length, int chunks,
                      ChunkTimes& reference, ChunkTimes& floor) {
  const std::string number = std::to_string(first);
  const std::size_t message_at = json.find(number, json.find(R"("fields")"));
  const std::size_t field_at = json.rfind(number);
  constexpr std::size_t kTimeAt = std::string_view(R"({"timestamp":"2026-12-17T)").size();
  if (message_at == std::string::npos || message_at == field_at || json[kTimeAt + 2] != ':') {
    std::abort();
  }
  if (json.ends_with('\n')) json.pop_back();
  const auto key = pexora::utils::builtin_log_scramble_key();
  std::string out;
  out.reserve(4096);
  pexora::utils::append_scrambled(out, json, key);
  if (out.size() + 1 != length) std::abort();  // not the record's line
  const std::string plain = std::string(out.size(), 'x') + "\n";
  ChunkFile reference_file("reference.log");
  ChunkFile floor_file("floor.log");
  for (int c = 0; c < chunks; ++c) {
    reference_file.chunk(reference, [&](int) { return std::string_view(plain); });
    floor_file.chunk(floor, [&](int i) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const auto second = static_cast<unsigned>(now.tv_sec % 86'400);
      char* at = json.data() + kTimeAt;
      put_digits(at, second / 3600, 2);
      put_digits(at + 3, second / 60 % 60, 2);
      put_digits(at + 6, second % 60, 2);
      put_digits(at + 9, static_cast<unsigned>(now.tv_nsec / 1000), 6);
      const auto n = static_cast<unsigned>(first + i);
      put_digits(json.data() + message_at, n, static_cast<int>(number.size()));
      put_digits(json.data() + field_at, n, static_cast<int>(number.size()));
      out.clear();
      pexora::utils::append_scrambled(out, json, key);
      out.push_back('\n');
      return std::string_view(out);
    });
  }
}

// A record a line, one thread, in chunks of kChunk records; each iteration
// is one chunk. The numbers logged keep six digits, so every line is as long,
// and the references write lines of the same length (see above).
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
  // The file's first line is the last chunk's first record, whose number
  // is the first one logged.
  static ChunkTimes floor;
  const std::string json = first_record_json(file);
  reference_chunks(json, 100'000, line_length, std::max(chunks, 5), reference, floor);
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
  // The floor: no record that is written before its call returns can cost
  // less, so its ratio bounds the record's from below.
  state.counters["floor_us"] = floor.wall();
  state.counters["floor_ratio"] = floor.wall() / reference.wall();
  state.counters["floor_cpu_ratio"] = floor.cpu() / reference.cpu();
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
