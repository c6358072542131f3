// Cost of grouping a subscription of 10,000 nodes by country: the command's
// whole pass over the text, and the name matching alone. A quarter of the
// names match nothing, so they walk the whole alias list.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "core/country.h"
#include "reference.h"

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

// libyaml's events over the text, kept nowhere: the least any reader of it
// built on libyaml can cost.
void yaml_event_pass(const std::string& text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) std::abort();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) std::abort();
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
}

// The reference: libyaml's event pass plus the detection of every name,
// timed in each iteration just before the grouping (medians of both).
void BM_CountryGroupSubscription(benchmark::State& state) {
  const auto names = make_names();
  const std::string text = make_subscription(names);
  std::vector<double> events;
  const auto figures = px_bench::paired_medians(
      state,
      [&] {
        auto grouped = pexora::core::group_nodes_by_country(text);
        benchmark::DoNotOptimize(grouped);
      },
      [&] {
        const auto started = std::chrono::steady_clock::now();
        yaml_event_pass(text);
        events.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - started)
                             .count());
        for (const auto& name : names) {
          benchmark::DoNotOptimize(pexora::core::detect_country(name));
        }
      });
  px_bench::report(state, figures.ms, figures.ref_ms, 1.5);
  state.counters["events_ms"] = px_bench::median(std::move(events));
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CountryGroupSubscription)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

// The reference: a plain pass over the table, every name searched for every
// alias.
void plain_pass(const std::vector<std::string>& names) {
  const auto& table = pexora::core::country_table();
  std::size_t hits = 0;
  for (const auto& name : names) {
    for (const auto& row : table) {
      for (const auto& alias : row.aliases) hits += name.find(alias) != std::string::npos;
    }
  }
  benchmark::DoNotOptimize(hits);
}

void BM_CountryDetectNames(benchmark::State& state) {
  const auto names = make_names();
  pexora::core::detect_country("warm up the matcher");
  const double reference = px_bench::median_ms(7, [&] { plain_pass(names); });
  const double ms = px_bench::timed_loop_ms(state, [&] {
    for (const auto& name : names) {
      benchmark::DoNotOptimize(pexora::core::detect_country(name));
    }
  });
  px_bench::report(state, ms, reference, 1.2);
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CountryDetectNames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
