// Log throughput: a record formatted, scrambled, Base64-encoded and written to
// the day's file, from 1 and 8 threads, beside one write(2) of a line of the
// same length to a file of its own; and the cost of a filtered-out record.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "px/utils/log.h"
#include "reference.h"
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

// The length of the line BM_LogRecord writes: the record, scrambled and
// encoded, with its line break.
std::size_t written_line_length() {
  const px::log::Field fields[] = {{"node", "香港 01"}, {"delay", std::int64_t{100000}}};
  const std::string record = px::log::format_record(
      px::log::Level::Info, log_target, "bench/log_bench.cpp", 100,
      "[Bench] delay test finished for 100000", fields, 1'800'000'000'000'000);
  return (record.size() + 2) / 3 * 4 + 1;
}

// One write(2) of a line that long, appended to a file: the least a record
// that reaches the disk can cost.
double one_write_us(std::size_t length) {
  const std::string path = (bench_dir() / "reference.log").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const std::string line = std::string(length - 1, 'x') + "\n";
  constexpr int kWrites = 20'000;
  const double ms = px_bench::median_ms(5, [&] {
    for (int i = 0; i < kWrites; ++i) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }
  });
  ::close(fd);
  std::filesystem::remove(path);
  return ms * 1000.0 / kWrites;
}

void BM_LogRecord(benchmark::State& state) {
  install_file_log();
  double reference_us = 0;
  if (state.thread_index() == 0 && state.threads() == 1) {
    reference_us = one_write_us(written_line_length());
  }
  std::int64_t n = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PX_INFO_F(({{"node", "香港 01"}, {"delay", n}}), "[Bench] delay test finished for {}", n);
    ++n;
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
          .count() /
      static_cast<double>(state.iterations());
  if (reference_us > 0) {
    state.counters["us"] = us;
    state.counters["ref_us"] = reference_us;
    state.counters["ratio"] = us / reference_us;
    state.counters["goal"] = 1.1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogFilteredOut(benchmark::State& state) {
  install_file_log();
  for (auto _ : state) PX_DEBUG("[Bench] never written {}", 1);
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
