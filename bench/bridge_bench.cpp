// The loopback bridge under load: 10,000 get_version commands over 1, 16 and
// 64 kept-alive connections, and the same over a fresh connection each.
// Reports the median and 99th percentile of one request's round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "shell/bridge/loopback_bridge.h"
#include "state/app_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 10'000;

// Members are built in declaration order and destroyed in reverse. The dispatcher is built from
// the table and runtime and the bridge from the dispatcher, so the bridge must stay last: it
// starts after them and goes before them.
struct Bench {
  pexora::app::CommandTable table = pexora::app::build_command_table();
  px::Runtime runtime{4, 2};
  pexora::app::Dispatcher dispatcher{table, runtime, std::make_shared<pexora::AppState>()};
  pexora::shell::LoopbackBridge bridge{dispatcher, pexora::shell::BridgeAddress{"127.0.0.1", 0}};
  Bench() {
    if (!bridge.start()) std::abort();
  }
};

Bench& bench() {
  // Built on the first call and shared by both benchmarks. Each benchmark calls request() before
  // its timed loop, so starting the bridge stays out of the figures.
  static Bench b;
  return b;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// Sends one request and reads its whole response (a short JSON body).
void round_trip(int fd, const std::string& request, std::string& buffer) {
  // A short write counts as a failure, since the request is small. MSG_NOSIGNAL turns a closed
  // peer into an error return instead of a SIGPIPE.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    std::abort();
  }
  buffer.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) std::abort();
    buffer.append(chunk, static_cast<std::size_t>(n));
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t at = buffer.find("Content-Length: ");
    // The 16 skips "Content-Length: " itself, and stoul stops at the carriage return after the
    // digits. The search is case-sensitive, so the bridge must spell the header exactly this way.
    const std::size_t length = std::stoul(buffer.substr(at + 16));
    // The 4 is the blank line that ends the headers: with end at 100 and a length of 20, the
    // response is whole at 124 bytes.
    if (buffer.size() >= end + 4 + length) return;
  }
}

std::string request(bool keep_alive) {
  Bench& b = bench();
  return "POST /invoke/get_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.bridge.port()) +
         "\r\nAuthorization: Bearer " + b.bridge.token() + "\r\nContent-Length: 0\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  // Needs at least one sample. For 10,000 sorted samples these are indexes 5000 and 9900.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRequests);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// kRequests commands spread over state.range(0) kept-alive connections, each
// driven by its own client thread.
void BM_BridgeKeepAlive(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const std::string text = request(true);
  std::vector<double> micros;
  for (auto _ : state) {
    // One vector per client, so the threads record samples without a lock; they are merged only
    // after every join.
    std::vector<std::vector<double>> per(connections);
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        int fd = connect_to(bench().bridge.port());
        std::string buffer;
        // The first clients take the remainder: 64 connections give 156 each with 16 left over, so
        // 16 clients send 157 and 48 send 156, 10,000 in all.
        const int share = kRequests / connections + (c < kRequests % connections ? 1 : 0);
        per[c].reserve(share);
        for (int i = 0; i < share; ++i) {
          const auto start = Clock::now();
          round_trip(fd, text, buffer);
          per[c].push_back(since(start));
        }
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    for (auto& p : per) micros.insert(micros.end(), p.begin(), p.end());
  }
  report(state, micros);
}
// One iteration already sends all kRequests. Wall time is used because the work happens in threads
// other than the one running the loop.
BENCHMARK(BM_BridgeKeepAlive)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();

// kRequests commands, each on a connection of its own (connect, request,
// answer, close), from one client.
void BM_BridgeFreshConnection(benchmark::State& state) {
  const std::string text = request(false);
  std::vector<double> micros;
  micros.reserve(kRequests);
  for (auto _ : state) {
    std::string buffer;
    for (int i = 0; i < kRequests; ++i) {
      // The clock starts before the connect and is read after the close, so each sample holds the
      // connection's whole life, unlike the kept-alive case.
      const auto start = Clock::now();
      int fd = connect_to(bench().bridge.port());
      round_trip(fd, text, buffer);
      ::close(fd);
      micros.push_back(since(start));
    }
  }
  report(state, micros);
}
BENCHMARK(BM_BridgeFreshConnection)->Iterations(1)->UseRealTime();

}  // namespace
