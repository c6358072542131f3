// Cost of grouping a subscription of 10,000 nodes by country: the command's
// whole pass over the text, and the name matching alone. A quarter of the
// names match nothing, so they walk the whole alias list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/config/country.h"

namespace {

constexpr int kNodes = 10'000;

std::vector<std::string> make_names() {
  static const char* const kPatterns[] = {
      "HK-{:02} IPLC",  "🇯🇵 Tokyo {}",   "美国 洛杉矶 {:03}", "Singapore BGP {}", "台灣 HiNet {}",
      "Deutschland-{}", "UKR-{}",        "Premium node {}",   "韓國 首尔 {}",     "Sao Paulo {}",
      "relay-{}-fast",  "剩余流量 {}GB",
  };
  std::vector<std::string> names;
  names.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    names.push_back(fmt::format(fmt::runtime(kPatterns[i % std::size(kPatterns)]), i));
  }
  return names;
}

std::string make_subscription(const std::vector<std::string>& names) {
  std::string out = "proxies:\n";
  int i = 0;
  for (const auto& name : names) {
    out += fmt::format("  - {{name: \"{}\", type: {}, server: s{}.example, port: {}}}\n", name,
                       i % 3 == 0 ? "ss" : "vmess", i, 10000 + i);
    ++i;
  }
  return out;
}

void BM_CountryGroupSubscription(benchmark::State& state) {
  const std::string text = make_subscription(make_names());
  for (auto _ : state) {
    auto grouped = pexora::commands::group_nodes_by_country(text);
    benchmark::DoNotOptimize(grouped);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CountryGroupSubscription)->Unit(benchmark::kMillisecond);

void BM_CountryDetectNames(benchmark::State& state) {
  const auto names = make_names();
  pexora::commands::detect_country("warm up the matcher");
  for (auto _ : state) {
    for (const auto& name : names) {
      benchmark::DoNotOptimize(pexora::commands::detect_country(name));
    }
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CountryDetectNames)->Unit(benchmark::kMillisecond);

}  // namespace
