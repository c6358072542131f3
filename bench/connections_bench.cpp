// The live views: reading and showing a large connection list and a large
// proxy listing, each beside a do-nothing SAX pass over the same reply; and
// the batch delay test against a controller that answers each test after
// 50 ms, beside its floor.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/connection/connection_commands.h"
#include "commands/proxy/delay_commands.h"
#include "commands/proxy/proxy_commands.h"
#include "core/api/connections.h"
#include "core/api/proxies.h"
#include "core/manager.h"
#include "reference.h"

namespace {

using namespace std::chrono_literals;
namespace api = pexora::core::api;
using Clock = std::chrono::steady_clock;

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
    // The core keeps a connection for as many requests as a client sends;
    // the test server would close it after five.
    server_.set_keep_alive_max_count(1u << 20);
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~BenchController() {
    // Drop the pooled connections so the server stops without a keep-alive wait.
    pexora::core::core_manager()->set_api_endpoint("http://127.0.0.1:1", std::nullopt);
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

// GET /proxies of a core with 5,000 proxies in 50 groups, as the core writes
// it: every proxy with its members the program skips and a delay history.
std::string proxies_body(int n, int groups) {
  std::string body = R"({"proxies":{)";
  auto history = [](int i) {
    return R"([{"time":"2026-01-01T00:00:0)" + std::to_string(i % 10) +
           R"(.123456789+08:00","delay":)" + std::to_string(40 + i % 300) + "}]";
  };
  for (int i = 0; i < n; ++i) {
    const std::string name = "HK " + std::to_string(i) + " 专线";
    body += (i ? ",\"" : "\"") + name + R"(":{"alive":true,"dialer-proxy":"","extra":{)" +
            R"("https://www.gstatic.com/generate_204":{"alive":true,"history":)" + history(i) +
            R"(}},"history":)" + history(i) + R"(,"id":"0f6a)" + std::to_string(i) +
            R"(","interface":"","mptcp":false,"name":")" + name +
            R"(","routing-mark":0,"smux":false,"tfo":false,"type":"Shadowsocks","udp":true,)" +
            R"("uot":false,"xudp":true})";
  }
  std::string global_all = "[";
  for (int g = 0; g < groups; ++g) {
    const std::string group = "Group " + std::to_string(g);
    std::string all = "[";
    for (int i = g; i < n; i += groups)
      all += (i > g ? ",\"HK " : "\"HK ") + std::to_string(i) + " 专线\"";
    all += "]";
    body += ",\"" + group + R"(":{"alive":true,"all":)" + all +
            R"(,"expectedStatus":"*","extra":{},"fixed":"","hidden":false,"history":[],)" +
            R"("icon":"","name":")" + group + R"(","now":"HK )" + std::to_string(g) +
            R"( 专线","testUrl":"https://www.gstatic.com/generate_204","type":"Selector",)" +
            R"("udp":true,"xudp":false})";
    global_all += (g ? ",\"" : "\"") + group + "\"";
  }
  global_all += "]";
  body += R"(,"GLOBAL":{"alive":true,"all":)" + global_all +
          R"(,"expectedStatus":"*","extra":{},"fixed":"","hidden":true,"history":[],"icon":"",)"
          R"("name":"GLOBAL","now":"Group 0","testUrl":"","type":"Selector","udp":true,)"
          R"("xudp":false}}})";
  return body;
}

void BM_ConnectionsSaxPass10k(benchmark::State& state) {
  const std::string body = connections_body(10'000);
  const double ms = px_bench::timed_loop_ms(state, [&] { px_bench::null_sax_pass(body); });
  state.counters["ms"] = ms;
  state.counters["reply_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_ConnectionsSaxPass10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader of GET /connections (lossy UTF-8), beside a do-nothing SAX pass
// (goal: 1.5 ×).
void BM_ConnectionsParse10k(benchmark::State& state) {
  const std::string body = connections_body(10'000);
  const double reference = px_bench::null_sax_ms(body);
  const double ms = px_bench::timed_loop_ms(state, [&] {
    auto parsed = api::read_connections_reply(body);
    if (!parsed) state.SkipWithError("read_connections_reply failed");
    benchmark::DoNotOptimize(parsed);
  });
  px_bench::report(state, ms, reference, 1.5);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConnectionsParse10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reply with one host name that is not UTF-8, which is repaired
// and read again.
void BM_ConnectionsParseLossy10k(benchmark::State& state) {
  std::string body = connections_body(10'000);
  const double reference = px_bench::null_sax_ms(body);
  body.replace(body.find("www.example-5000"), 3, "w\xFFw");
  const double ms = px_bench::timed_loop_ms(state, [&] {
    auto parsed = api::read_connections_reply(body);
    if (!parsed) state.SkipWithError("read_connections_reply failed");
    benchmark::DoNotOptimize(parsed);
  });
  px_bench::report(state, ms, reference, 1.5);
}
BENCHMARK(BM_ConnectionsParseLossy10k)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The reply text as the dispatcher hands it on: a value is written out, a
// text written by the command passes as it is.
std::string reply_text(const pexora::app::Json& value) {
  return value.dump(-1, ' ', false, pexora::app::Json::error_handler_t::replace);
}
std::string reply_text(pexora::app::JsonText&& written) {
  return std::move(written.text);
}

// What a command costs the program: the request over loopback, the reading,
// the view and the reply text as the dispatcher writes it.
template <typename Command>
double command_ms(benchmark::State& state, Command command) {
  double cold = 0;
  {
    const auto started = std::chrono::steady_clock::now();
    auto out = command();
    cold = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
               .count();
    if (!out) state.SkipWithError("the command failed");
  }
  state.counters["cold_ms"] = cold;
  return px_bench::timed_loop_ms(state, [&] {
    auto out = command();
    if (!out) return;
    std::string text = reply_text(std::move(*out));
    benchmark::DoNotOptimize(text);
  });
}

// The whole get_connections, beside a do-nothing SAX pass (goal: 2 ×).
void BM_ConnectionsGetCommand10k(benchmark::State& state) {
  BenchController controller;
  const std::string body = connections_body(10'000);
  controller.server().Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  controller.start();
  pexora::core::core_manager()->set_api_endpoint(controller.base_url(), std::nullopt);
  const double reference = px_bench::null_sax_ms(body);
  const double ms = command_ms(state, [] { return pexora::commands::get_connections(); });
  px_bench::report(state, ms, reference, 2.0);
}
BENCHMARK(BM_ConnectionsGetCommand10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProxiesSaxPass5k(benchmark::State& state) {
  const std::string body = proxies_body(5'000, 50);
  const double ms = px_bench::timed_loop_ms(state, [&] { px_bench::null_sax_pass(body); });
  state.counters["ms"] = ms;
  state.counters["reply_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_ProxiesSaxPass5k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader of GET /proxies, beside a do-nothing SAX pass (goal: 1.5 ×).
void BM_ProxiesParse5k(benchmark::State& state) {
  const std::string body = proxies_body(5'000, 50);
  const double reference = px_bench::null_sax_ms(body);
  const double ms = px_bench::timed_loop_ms(state, [&] {
    auto parsed = api::parse_proxies_response(body);
    if (!parsed) state.SkipWithError("parse_proxies_response failed");
    benchmark::DoNotOptimize(parsed);
  });
  px_bench::report(state, ms, reference, 1.5);
}
BENCHMARK(BM_ProxiesParse5k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole get_proxy_groups, beside a do-nothing SAX pass (goal: 2 ×). The
// stand-in answers as the core does; the reply is served plain because the
// program asks for no compression.
void BM_ProxyGroupsCommand5k(benchmark::State& state) {
  BenchController controller;
  const std::string body = proxies_body(5'000, 50);
  controller.server().Get("/proxies", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  controller.start();
  pexora::core::core_manager()->set_api_endpoint(controller.base_url(), std::nullopt);
  const double reference = px_bench::null_sax_ms(body);
  const double ms = command_ms(state, [] { return pexora::commands::get_proxy_groups(); });
  px_bench::report(state, ms, reference, 2.0);
}
BENCHMARK(BM_ProxyGroupsCommand5k)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 proxies, each test answered after 50 ms: with ten in flight the floor
// is 5 s (the reference); "ratio" is the measured time over that floor.
//
// Beside it, the peer's view of the tests (ms): "test_p50", "test_p90",
// "test_p99" and "test_max" spread one connection's time from a request to
// its next, i.e. the 50 ms pause, the peer's overshoot of it and the way
// from the peer's answer to the client's next request; "pause_over" is the
// mean overshoot of the pause, "turn" the mean time from the handler's end
// to the next request on that connection (the reply's write, the client's
// turn, the request's way to the handler). "peer_in_flight" is the most
// requests the peer held at once, "peer_threads" how many of its threads
// served them: a peer that could not hold ten would make the floor
// unreachable.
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
  struct Exchange {
    std::thread::id thread;
    Clock::time_point arrived, paused, answered;
  };
  std::vector<Exchange> exchanges(kProxies);
  std::atomic<std::size_t> taken{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  controller.server().Get(
      R"(/proxies/([^/]+)/delay)", [&](const httplib::Request&, httplib::Response& res) {
        const Clock::time_point arrived = Clock::now();
        const int now_in_flight = ++in_flight;
        for (int m = most_in_flight;
             m < now_in_flight && !most_in_flight.compare_exchange_weak(m, now_in_flight);) {
        }
        std::this_thread::sleep_for(50ms);
        const Clock::time_point paused = Clock::now();
        res.set_content(R"({"delay":50})", "application/json");
        --in_flight;
        if (std::size_t i = taken++; i < exchanges.size())
          exchanges[i] = Exchange{std::this_thread::get_id(), arrived, paused, Clock::now()};
      });
  controller.start();
  pexora::core::core_manager()->set_api_endpoint(controller.base_url(), std::nullopt);
  double seconds = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    auto out = pexora::commands::test_all_delay(std::nullopt, std::nullopt, std::nullopt);
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!out || (*out)["successCount"] != kProxies) {
      state.SkipWithError("test_all_delay failed");
      break;
    }
  }
  px_bench::report(state, seconds * 1000.0, 5000.0, 1.03);

  // Each connection holds one server thread while it is kept alive, so one
  // thread's exchanges, in the order they ended, are one connection's.
  exchanges.resize(std::min(taken.load(), exchanges.size()));
  std::map<std::thread::id, std::vector<Exchange>> by_thread;
  for (const Exchange& x : exchanges) by_thread[x.thread].push_back(x);
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::vector<double> cycles;
  double over = 0;
  double turn = 0;
  for (const auto& [thread, xs] : by_thread) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      over += ms(xs[i].paused - xs[i].arrived) - 50.0;
      if (i + 1 < xs.size()) {
        cycles.push_back(ms(xs[i + 1].arrived - xs[i].arrived));
        turn += ms(xs[i + 1].arrived - xs[i].answered);
      }
    }
  }
  state.counters["peer_in_flight"] = most_in_flight.load();
  state.counters["peer_threads"] = static_cast<double>(by_thread.size());
  if (!cycles.empty()) {
    std::sort(cycles.begin(), cycles.end());
    const auto at = [&](double q) {
      return cycles[std::min(cycles.size() - 1, static_cast<std::size_t>(q * cycles.size()))];
    };
    state.counters["test_p50"] = at(0.5);
    state.counters["test_p90"] = at(0.9);
    state.counters["test_p99"] = at(0.99);
    state.counters["test_max"] = cycles.back();
    state.counters["pause_over"] = over / static_cast<double>(exchanges.size());
    state.counters["turn"] = turn / static_cast<double>(cycles.size());
  }
}
BENCHMARK(BM_DelayAll1000x50ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
