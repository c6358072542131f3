// Cost of reading and viewing a large connection list, and of the batch delay
// test against a controller that answers each test after 50 ms.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "commands/connection/connection_commands.h"
#include "commands/proxy/delay_commands.h"
#include "core/api/connections.h"
#include "core/manager.h"

namespace {

using namespace std::chrono_literals;
namespace api = pexora::core::api;

std::string connections_body(int n) {
  std::string body = R"({"downloadTotal":123456789,"uploadTotal":98765,"connections":[)";
  for (int i = 0; i < n; ++i) {
    if (i) body += ",";
    body += R"({"id":"8d2f6c1e-0000-4000-8000-)" + std::to_string(100000000000 + i) +
            R"(","metadata":{"network":"tcp","type":"Mixed","sourceIP":"127.0.0.1",)"
            R"("destinationIP":"142.250.1.)" +
            std::to_string(i % 250) +
            R"(","sourcePort":"51234","destinationPort":"443","inboundIP":"127.0.0.1",)"
            R"("inboundPort":"7890","host":"www.example-)" +
            std::to_string(i) +
            R"(.com","dnsMode":"normal","uid":0,"process":"browser",)"
            R"("processPath":"/usr/bin/browser","specialProxy":"","specialRules":"",)"
            R"("remoteDestination":"142.250.1.1","sniffHost":""},"upload":12345,)"
            R"("download":6789012,"start":"2026-01-01T00:00:00.123456789Z",)"
            R"("chains":["HK 01","Proxy"],"rule":"DomainSuffix","rulePayload":"example.com"})";
  }
  body += R"(],"memory":52428800})";
  return body;
}

// A loopback controller for the benchmarks, with more server threads than a
// batch uses.
class BenchController {
 public:
  BenchController() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~BenchController() {
    // Drop the pooled connections so the server stops without a keep-alive wait.
    pexora::core::init_core_manager()->set_api_endpoint("http://127.0.0.1:1", std::nullopt);
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

void BM_ConnectionsParse10k(benchmark::State& state) {
  const std::string body = connections_body(10'000);
  for (auto _ : state) {
    auto parsed = api::parse_connections_response(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConnectionsParse10k)->Unit(benchmark::kMillisecond);

void BM_ConnectionsView10k(benchmark::State& state) {
  auto parsed = api::parse_connections_response(connections_body(10'000));
  for (auto _ : state) {
    pexora::app::Json list = pexora::app::Json::array();
    for (const api::Connection& c : *parsed->connections) {
      list.push_back(pexora::commands::connection_info_json(c));
    }
    std::string text = list.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConnectionsView10k)->Unit(benchmark::kMillisecond);

// The whole command over loopback: request, read, view and reply text.
void BM_ConnectionsGetCommand10k(benchmark::State& state) {
  BenchController controller;
  const std::string body = connections_body(10'000);
  controller.server().Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    // Not a compressible type, so the test server does not spend its time
    // compressing the reply (the core sends it plain).
    res.set_content(body, "application/octet-stream");
  });
  controller.start();
  pexora::core::init_core_manager()->set_api_endpoint(controller.base_url(), std::nullopt);
  for (auto _ : state) {
    auto out = pexora::commands::get_connections();
    if (!out) {
      state.SkipWithError("get_connections failed");
      break;
    }
    std::string text = out->dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConnectionsGetCommand10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 proxies, each test answered after 50 ms: with ten in flight the floor
// is 5 s; "ratio" is the measured time over that floor.
void BM_DelayAll1000x50ms(benchmark::State& state) {
  constexpr int kProxies = 1000;
  BenchController controller;
  std::string listing = R"({"proxies":{)";
  for (int i = 0; i < kProxies; ++i) {
    std::string name = "\"p" + std::to_string(i) + "\"";
    listing += (i ? "," : "") + name + R"(:{"name":)" + name + R"(,"type":"ss","history":[]})";
  }
  listing += "}}";
  controller.server().Get("/proxies", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(listing, "application/json");
  });
  controller.server().Get(R"(/proxies/([^/]+)/delay)",
                          [](const httplib::Request&, httplib::Response& res) {
                            std::this_thread::sleep_for(50ms);
                            res.set_content(R"({"delay":50})", "application/json");
                          });
  controller.start();
  pexora::core::init_core_manager()->set_api_endpoint(controller.base_url(), std::nullopt);
  double seconds = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto out = pexora::commands::test_all_delay(std::nullopt, std::nullopt, std::nullopt);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!out || (*out)["successCount"] != kProxies) {
      state.SkipWithError("test_all_delay failed");
      break;
    }
  }
  state.counters["ratio_to_5s_floor"] = seconds / 5.0;
}
BENCHMARK(BM_DelayAll1000x50ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
