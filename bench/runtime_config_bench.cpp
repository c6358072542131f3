// Cost of turning a large subscription (5,000 proxies, 200 groups, 50,000
// rules) into the runtime configuration: the whole text-to-text pass, its
// parts, and the command with its file reads and writes. The peak memory of
// the first pass is reported from the process's high-water mark.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "core/runtime_config.h"
#include "platform/known_folders.h"
#include "program/shell_path_provider.h"
#include "px/config/mihomo/runtime.h"
#include "px/config/yaml/events.h"
#include "px/utils/memory_trim.h"
#include "px/utils/paths.h"
#include "reference.h"

namespace {

namespace fs = std::filesystem;
using px::config::mihomo::RuntimeConfigInputs;

constexpr int kProxies = 5'000;
constexpr int kGroups = 200;
constexpr int kGroupMembers = 50;
constexpr int kRules = 50'000;

std::string make_subscription() {
  std::string out;
  out.reserve(std::size_t{8} << 20);
  out +=
      "port: 7890\nsocks-port: 7891\nmixed-port: 7892\nallow-lan: false\nmode: rule\n"
      "log-level: info\nexternal-controller: 127.0.0.1:9090\nsecret: theirs\n"
      "dns:\n  enable: true\n  nameserver: [223.5.5.5]\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    fmt::format_to(std::back_inserter(out),
                   "  - name: \"节点 {0:04}\"\n    type: trojan\n    server: n{0}.example.net\n"
                   "    port: {1}\n    password: pw-{0}\n    sni: n{0}.example.net\n"
                   "    udp: true\n    skip-cert-verify: false\n",
                   i, 10'000 + i % 50'000);
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    fmt::format_to(std::back_inserter(out),
                   "  - name: Group {}\n    type: url-test\n    url: http://t.example/204\n"
                   "    interval: 300\n    proxies:\n",
                   g);
    for (int m = 0; m < kGroupMembers; ++m) {
      fmt::format_to(std::back_inserter(out), "      - \"节点 {:04}\"\n",
                     (g * kGroupMembers + m) % kProxies);
    }
  }
  out += "rules:\n";
  for (int r = 0; r < kRules - 1; ++r) {
    fmt::format_to(std::back_inserter(out), "  - DOMAIN-SUFFIX,site{}.example.com,Group {}\n", r,
                   r % kGroups);
  }
  out += "  - MATCH,Group 0\n";
  return out;
}

const std::string& subscription() {
  static const std::string text = make_subscription();
  return text;
}

RuntimeConfigInputs bench_inputs() {
  RuntimeConfigInputs in;
  in.secret = "0123456789abcdef0123456789abcdef";
  in.custom_rules.prepend = {"DOMAIN,a.example.com,DIRECT", "DOMAIN,b.example.com,DIRECT"};
  in.custom_rules.append = {"DOMAIN,c.example.com,DIRECT"};
  in.custom_rules.delete_patterns = {"site49999."};
  in.core_healthy = true;
  return in;
}

double max_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;  // kilobytes on Linux
}

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// The reference: libyaml's parser feeding libyaml's emitter, the text read
// and written again with nothing kept in between.
std::size_t libyaml_reemit(const std::string& text) {
  yaml_parser_t parser;
  yaml_emitter_t emitter;
  if (!yaml_parser_initialize(&parser) || !yaml_emitter_initialize(&emitter)) std::abort();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::string out;
  yaml_emitter_set_output(&emitter, append_output, &out);
  yaml_emitter_set_unicode(&emitter, 1);
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) std::abort();
    done = event.type == YAML_STREAM_END_EVENT;
    if (!yaml_emitter_emit(&emitter, &event)) std::abort();  // takes the event
  }
  yaml_emitter_delete(&emitter);
  yaml_parser_delete(&parser);
  return out.size();
}

// Parse, override and emit. Registered first so that its first pass meets
// a high-water mark set only by the generated input; the reference runs
// after that first pass.
void BM_RuntimeConfigRender(benchmark::State& state) {
  const std::string& text = subscription();
  const RuntimeConfigInputs inputs = bench_inputs();
  static double baseline = 0;
  static double first_peak = 0;
  if (baseline == 0) {
    baseline = max_rss_bytes();
    benchmark::DoNotOptimize(px::config::mihomo::render_runtime_config(text, inputs));
    first_peak = max_rss_bytes();
  }
  const double reference = px_bench::median_ms(5, [&] {
    benchmark::DoNotOptimize(libyaml_reemit(text));
  });
  std::size_t out_bytes = 0;
  const double ms = px_bench::timed_loop_ms(state, [&] {
    auto out = px::config::mihomo::render_runtime_config(text, inputs);
    out_bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  });
  px_bench::report(state, ms, reference, 1.1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
  state.counters["peak_rss_bytes"] = first_peak;
  state.counters["peak_growth_bytes"] = first_peak - baseline;
  state.counters["peak_growth_ratio"] = (first_peak - baseline) / static_cast<double>(text.size());
  state.counters["peak_growth_goal"] = 4;
}
BENCHMARK(BM_RuntimeConfigRender)->Unit(benchmark::kMillisecond)->UseRealTime();

// The subscription of the live start benchmark (bench/live_program_bench.py):
// 5,000 proxies and two groups naming all of them.
std::string make_live_subscription() {
  static constexpr const char* kCountries[] = {"香港", "日本", "US", "Singapore",
                                               "台湾", "Germany", "UK", "Korea"};
  std::string out =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: warning\n"
      "external-controller: 127.0.0.1:9090\nsecret: bench-secret\nproxies:\n";
  std::string names;
  for (int i = 0; i < kProxies; ++i) {
    const std::string name = fmt::format("{} {:04}", kCountries[i % 8], i);
    fmt::format_to(std::back_inserter(out),
                   "  - name: \"{}\"\n    type: ss\n    server: n{}.example.net\n    port: {}\n"
                   "    cipher: aes-128-gcm\n    password: pass-{}\n    udp: true\n",
                   name, i, 10'000 + i % 50'000, i);
    names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
  }
  out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [\"Auto\", " + names +
         "]\n  - name: Auto\n    type: url-test\n    url: https://www.gstatic.com/generate_204\n"
         "    interval: 300\n    proxies: [" +
         names + "]\nrules:\n  - MATCH,Proxy\n";
  return out;
}

class NoHandler final : public px::yaml::EventHandler {
 public:
  void scalar(const px::yaml::ScalarEvent&) override {}
  void sequence_start(const px::yaml::CollectionEvent&) override {}
  void mapping_start(const px::yaml::CollectionEvent&) override {}
  void collection_end() override {}
};

// The generation's pass over the start benchmark's subscription beside
// libyaml's events alone, and the ways of reading it with no handler: one
// pass, read ahead on a thread, the proxy list in pieces on a few threads.
void BM_RuntimeConfigRenderLive(benchmark::State& state) {
  static const std::string text = make_live_subscription();
  // As the program runs: all threads share one heap arena.
  px::use_one_heap_arena();
  const RuntimeConfigInputs inputs = bench_inputs();
  NoHandler none;
  // A comment ended by a lone CR (a line break to libyaml) makes the scan
  // refuse to cut the list: the same render, read ahead in one pass.
  static const std::string uncut = "#\r" + text;
  std::vector<double> render, reference, ahead, split, render_uncut;
  for (auto _ : state) {
    render_uncut.push_back(px_bench::median_ms(1, [&] {
      benchmark::DoNotOptimize(px::config::mihomo::render_runtime_config(uncut, inputs));
    }));
    reference.push_back(px_bench::median_ms(1, [&] {
      benchmark::DoNotOptimize(px::yaml::read_document_events(text, none));
    }));
    ahead.push_back(px_bench::median_ms(1, [&] {
      benchmark::DoNotOptimize(px::yaml::read_document_events_ahead(text, none));
    }));
    split.push_back(px_bench::median_ms(1, [&] {
      if (px::yaml::read_document_events_split(text, "proxies", none) !=
          px::yaml::SplitRead::Read) {
        std::abort();
      }
    }));
    render.push_back(px_bench::median_ms(1, [&] {
      benchmark::DoNotOptimize(px::config::mihomo::render_runtime_config(text, inputs));
    }));
  }
  px_bench::report(state, px_bench::median(render), px_bench::median(reference), 1.0);
  state.counters["events_ahead_ms"] = px_bench::median(ahead);
  state.counters["events_in_pieces_ms"] = px_bench::median(split);
  state.counters["render_read_ahead_ms"] = px_bench::median(render_uncut);
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RuntimeConfigRenderLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_RuntimeConfigParse(benchmark::State& state) {
  const std::string& text = subscription();
  for (auto _ : state) {
    benchmark::DoNotOptimize(px::config::mihomo::parse_subscription_config(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RuntimeConfigParse)->Unit(benchmark::kMillisecond);

void BM_RuntimeConfigOverrides(benchmark::State& state) {
  const auto parsed = px::config::mihomo::parse_subscription_config(subscription());
  const RuntimeConfigInputs inputs = bench_inputs();
  for (auto _ : state) {
    state.PauseTiming();
    px::yaml::Node doc = *parsed;
    state.ResumeTiming();
    px::config::mihomo::apply_runtime_overrides(doc, inputs);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = px::yaml::Node();  // freeing the copy is not part of the pass
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RuntimeConfigOverrides)->Unit(benchmark::kMillisecond);

void BM_RuntimeConfigEmit(benchmark::State& state) {
  auto doc = px::config::mihomo::parse_subscription_config(subscription());
  px::config::mihomo::apply_runtime_overrides(*doc, bench_inputs());
  for (auto _ : state) benchmark::DoNotOptimize(px::yaml::emit(*doc));
}
BENCHMARK(BM_RuntimeConfigEmit)->Unit(benchmark::kMillisecond);

// The command itself: sub.yaml read, settings, custom rules, secret, two port
// probes (no core runs here), runtime.yaml written atomically.
void BM_RuntimeConfigCommand(benchmark::State& state) {
  static fs::path root;
  if (root.empty()) {
    std::string pattern = (fs::temp_directory_path() / "px-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    if (!px::paths_initialized()) {
      px::init_paths(std::make_unique<pexora::app::ShellPathProvider>(
          pexora::platform::system_known_folders()));
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
  }
  const fs::path dir = *px::app_data_dir();
  fs::create_directories(dir);
  std::ofstream(dir / pexora::core::kSubscriptionConfigFileName, std::ios::binary)
      << subscription();
  for (auto _ : state) {
    auto done = pexora::core::generate_runtime_config();
    if (!done) {
      state.SkipWithError("generation failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subscription().size()));
}
BENCHMARK(BM_RuntimeConfigCommand)->Unit(benchmark::kMillisecond);

}  // namespace
