// What the benchmarks compare with: each figure is printed beside the cost of
// a reference pass over the same input, measured in the same process just
// before, and their ratio, so that a run on another machine (or a loaded one)
// still tells whether a goal is met.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace px_bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median wall time of `runs` calls, in milliseconds.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto started = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
  return median(std::move(times));
}

// A SAX handler that keeps nothing: the least any nlohmann-based reader of a
// JSON text can cost.
struct NullSax {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }
};

inline void null_sax_pass(std::string_view text) {
  NullSax sax;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  benchmark::DoNotOptimize(ok);
}

inline double null_sax_ms(std::string_view text) {
  return median_ms(7, [&] { null_sax_pass(text); });
}

// The figure per iteration (the benchmark's own mean), the reference, their
// ratio and the goal the ratio is held to.
inline void report(benchmark::State& state, double measured_ms, double reference_ms, double goal) {
  state.counters["ms"] = measured_ms;
  state.counters["ref_ms"] = reference_ms;
  state.counters["ratio"] = measured_ms / reference_ms;
  state.counters["goal"] = goal;
}

// Times every iteration of the loop; the first call of a benchmark is timed
// apart as its cold figure.
template <typename F>
double timed_loop_ms(benchmark::State& state, F&& f) {
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                 .count();
    ++n;
  }
  return n ? total / static_cast<double>(n) : 0;
}

// For a figure whose reference is a pass of comparable length: each
// iteration times the reference, then the call, and both figures are the
// medians of their times, so a machine whose speed drifts over a run (a
// shared virtual machine) weighs on both alike.
struct Paired {
  double ms = 0;
  double ref_ms = 0;
};
template <typename F, typename R>
Paired paired_medians(benchmark::State& state, F&& f, R&& reference) {
  std::vector<double> measured;
  std::vector<double> references;
  const auto elapsed_ms = [](auto started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto started = std::chrono::steady_clock::now();
    reference();
    references.push_back(elapsed_ms(started));
    state.ResumeTiming();
    started = std::chrono::steady_clock::now();
    f();
    measured.push_back(elapsed_ms(started));
  }
  return Paired{median(std::move(measured)), median(std::move(references))};
}

}  // namespace px_bench
