// Log throughput: a record formatted, scrambled, Base64-encoded and written to
// the day's file, from 1 and 8 threads; and the cost of a filtered-out record.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "px/utils/log.h"
#include "utils/logger.h"

namespace {

constexpr std::string_view log_target = "pexora_lib::bench";

void install_file_log() {
  static bool done = [] {
    auto dir = std::filesystem::temp_directory_path() / "px-log-bench";
    std::filesystem::remove_all(dir);
    ::setenv("TROVADEX_LOG", "info", 1);
    pexora::utils::LogConfig config;
    config.log_dir = dir;
    if (!pexora::utils::init_logger(config)) std::abort();
    return true;
  }();
  (void)done;
}

void BM_LogRecord(benchmark::State& state) {
  install_file_log();
  std::int64_t n = 0;
  for (auto _ : state) {
    PX_INFO_F(({{"node", "香港 01"}, {"delay", n}}), "[Bench] delay test finished for {}", n);
    ++n;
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
