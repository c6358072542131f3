// The diagnostic archive of 100 MB of logs (time, and the process's peak
// memory after it as a counter), and country lookups per second in the
// GeoLite2 country database the set-up installs. Run the archive alone for
// a peak that is its own:
//   ./scripts/bench.sh --benchmark_filter=DiagnosticArchive
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/archive.h"
#include "platform/known_folders.h"
#include "program/shell_path_provider.h"
#include "px/utils/paths.h"
#include "utils/geoip.h"
#include "utils/logger.h"

namespace {

namespace fs = std::filesystem;
namespace diag = pexora::diagnostics;

// Private folders for the program's paths and the archives.
fs::path bench_root() {
  static fs::path root;
  if (!root.empty()) return root;
  std::string pattern = (fs::temp_directory_path() / "px-diag-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root = pattern;
  ::setenv("TMPDIR", root.c_str(), 1);
  if (!px::paths_initialized()) {
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    px::init_paths(std::make_unique<pexora::app::ShellPathProvider>(
        pexora::platform::system_known_folders()));
  }
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  return root;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Ten daily files of 10 MB, written a line at a time as the logger stores
// them (scrambled records of about 200 bytes).
void write_logs(const fs::path& dir) {
  fs::create_directories(dir);
  const auto key = pexora::utils::builtin_log_scramble_key();
  for (int day = 1; day <= 10; ++day) {
    std::ofstream out(dir / fmt::format("Qelvolink.2026-12-{:02}.log", day), std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < 10'000'000; ++i) {
      const std::string record = fmt::format(
          R"({{"timestamp":"2026-12-{:02}T08:00:00.{:06}Z","level":"INFO","fields":{{"message":"[ProxyGuard] check {} ok, http://example.test/path?q=v"}},"target":"pexora_lib::system::proxy"}})",
          day, i % 1'000'000, i);
      const std::string line = pexora::utils::scramble_line(record, key) + "\n";
      out << line;
      written += line.size();
    }
  }
}

void BM_DiagnosticArchive100MB(benchmark::State& state) {
  bench_root();
  const fs::path logs = *px::logs_dir();
  if (!fs::exists(logs)) write_logs(logs);
  diag::DiagnosticExportOptions options;
  options.log_days = 4'000'000'000u;  // every file, whatever its age
  if (state.range(0) == 1) options.password = "bench-password";
  std::uint64_t bytes = 0;
  std::uint64_t archive = 0;
  for (const auto& e : fs::directory_iterator(logs)) bytes += fs::file_size(e.path());
  for (auto _ : state) {
    auto result = diag::build_diagnostic_archive(options);
    if (!result) {
      state.SkipWithError(result.error().reason().c_str());
      return;
    }
    state.PauseTiming();
    archive = result->file_size;
    fs::remove(result->file_path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["archive_MiB"] = static_cast<double>(archive) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
// 0: the plain ZIP; 1: with a password (the ZIP obfuscated in memory).
BENCHMARK(BM_DiagnosticArchive100MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GeoIpLookupRealDatabase(benchmark::State& state) {
  bench_root();
  const fs::path data = *px::app_data_dir();
  fs::create_directories(data);
  fs::copy_file(PX_GEOLITE2_COUNTRY, data / "geoip_app.metadb", fs::copy_options::overwrite_existing);
  pexora::utils::GeoIp geoip;
  if (!geoip.load().value_or(false)) {
    state.SkipWithError("the country database did not load");
    return;
  }
  std::mt19937 random(42);
  std::vector<std::string> addresses;
  for (int i = 0; i < 4096; ++i) {
    const std::uint32_t a = random();
    addresses.push_back(fmt::format("{}.{}.{}.{}", (a >> 24) % 223 + 1, (a >> 16) & 255, (a >> 8) & 255, a & 255));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(geoip.country_of(addresses[i++ % addresses.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoIpLookupRealDatabase);

}  // namespace
