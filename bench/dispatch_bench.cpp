// Cost of one command through the dispatcher: name lookup, argument reading,
// the body and the reply's JSON text.
#include <benchmark/benchmark.h>

#include <future>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"

namespace {

using pexora::app::Json;

const pexora::app::CommandTable& table() {
  static const pexora::app::CommandTable t = pexora::app::build_command_table();
  return t;
}

void BM_FindCommand(benchmark::State& state) {
  const char* names[] = {"get_version", "test_group_delay", "browser_execute_script",
                         "update_browser_proxy_port", "no_such_command"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pexora::app::find_command(names[i++ % std::size(names)]));
  }
}
BENCHMARK(BM_FindCommand);

// In the calling thread: argument reading, body and reply text, no queueing.
void BM_RunTaskBody(benchmark::State& state) {
  px::Runtime runtime(1, 1);
  pexora::app::Dispatcher d(table(), runtime, std::make_shared<pexora::AppState>());
  auto index = *pexora::app::find_command("get_traffic_stats");
  pexora::app::Payload payload = Json::object();
  for (auto _ : state) {
    auto out = d.run(index, payload);
    benchmark::DoNotOptimize(out.value.dump());
  }
}
BENCHMARK(BM_RunTaskBody);

// An argument error: the read of every parameter up to the missing one.
void BM_ArgumentError(benchmark::State& state) {
  px::Runtime runtime(1, 1);
  pexora::app::Dispatcher d(table(), runtime, std::make_shared<pexora::AppState>());
  auto index = *pexora::app::find_command("select_proxy");
  pexora::app::Payload payload = Json{{"group", "Proxy"}};
  for (auto _ : state) benchmark::DoNotOptimize(d.run(index, payload));
}
BENCHMARK(BM_ArgumentError);

// The whole road of a task command: spawn on the worker pool and wait for the
// answer, from 1 and 8 calling threads.
void BM_InvokeTaskRoundTrip(benchmark::State& state) {
  static px::Runtime runtime;
  static pexora::app::Dispatcher d(table(), runtime, std::make_shared<pexora::AppState>());
  for (auto _ : state) {
    std::promise<std::string> answer;
    auto f = answer.get_future();
    pexora::app::Call call{"get_connection_status", Json::object(), "main",
                           pexora::app::Resolver([&](std::string t) { answer.set_value(t); },
                                                 [&](Json) { answer.set_value({}); })};
    d.invoke(std::move(call));
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_InvokeTaskRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

void BM_InvokeInline(benchmark::State& state) {
  px::Runtime runtime(1, 1);
  pexora::app::Dispatcher d(table(), runtime, std::make_shared<pexora::AppState>());
  for (auto _ : state) {
    std::string out;
    pexora::app::Call call{
        "get_event_names", Json::object(), "main",
        pexora::app::Resolver([&](std::string t) { out = std::move(t); }, [](Json) {})};
    d.invoke(std::move(call));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InvokeInline);

}  // namespace
