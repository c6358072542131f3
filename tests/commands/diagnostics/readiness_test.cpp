// The readiness probe: the outcome table with the probe, the controller's
// liveness and the adapters played by the test, and the TUN adapter rule.
#include "commands/diagnostics/readiness.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "commands/diagnostics/loopback_peer.h"
#include "diagnostics/endpoints.h"
#include "support/log_capture.h"

namespace pexora::commands::diagnostics {
namespace {

using pexora::diagnostics::default_diagnostic_endpoints;
using pexora::diagnostics::DiagnosticEndpoints;
using pexora::diagnostics::set_diagnostic_endpoints;

using platform::AddressFamily;
using platform::InterfaceList;
using platform::NetworkInterface;

NetworkInterface adapter(std::string name, bool with_address) {
  NetworkInterface a;
  a.name = std::move(name);
  if (with_address) a.addresses.push_back({AddressFamily::IPv4, "10.0.0.2"});
  return a;
}

TEST(ReadinessTest, TunAdapterRule) {
  EXPECT_EQ(active_tun_adapter({adapter("tun", true)})->name, "tun");
  EXPECT_EQ(active_tun_adapter({adapter("eth0", true), adapter("utun3", true)})->name, "utun3");
  EXPECT_FALSE(
      active_tun_adapter({adapter("Tun0", true), adapter("mytun", true), adapter("utun", false)}));
}

class ProbeTest : public ::testing::Test {
 protected:
  void TearDown() override { set_diagnostic_endpoints(default_diagnostic_endpoints()); }
  // The mixed port is one where nothing listens, so the SOCKS5 probe fails.
  ReadinessEnvironment env(bool healthy, InterfaceList adapters) {
    ReadinessEnvironment e;
    e.mixed_port = [port = closed_.port()] { return static_cast<std::uint16_t>(port); };
    e.core_healthy = [healthy] { return healthy; };
    e.adapters = [adapters] { return adapters; };
    e.pause = std::chrono::milliseconds(10);
    return e;
  }
  // A path per status: a route once given keeps its handler.
  void probe_answers(int status) {
    const std::string path = "/generate_204/" + std::to_string(status);
    peer_.answer(path, status, "");
    DiagnosticEndpoints e = default_diagnostic_endpoints();
    e.probe_url = peer_.url(path);
    set_diagnostic_endpoints(e);
  }
  test_support::LoopbackPeer peer_;
  struct Closed {
    int port() const { return port_; }
    int port_ = 1;  // privileged and unused: connecting is refused
  } closed_;
};

TEST_F(ProbeTest, OutcomesWhenTheProxyPathFails) {
  struct Row {
    bool healthy;
    InterfaceList adapters;
    int direct_status;
    bool ready;
    std::string last_line;
  };
  const std::vector<Row> rows = {
      {true, {adapter("tun0", true)}, 204, true, "Mihomo API alive but SOCKS5 probe failed."},
      {true, {adapter("eth0", true)}, 204, true, "Mihomo API alive, treating as ready"},
      {false, {}, 200, true, "Direct network works but proxy chain is broken."},
      {false, {}, 502, false, "All three probes failed (SOCKS5 / API / direct)"},
  };
  for (const Row& row : rows) {
    probe_answers(row.direct_status);
    test_support::LogCapture logs;
    auto ready = verify_proxy_ready_with(0, env(row.healthy, row.adapters));
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, row.ready) << row.last_line;
    EXPECT_TRUE(logs.any_contains("SOCKS5 probe failed after 0 attempts")) << row.last_line;
    EXPECT_TRUE(logs.any_contains(row.last_line)) << row.last_line;
  }
}

TEST_F(ProbeTest, FailedProxyAttemptsAreRetriedWithinTheBudget) {
  probe_answers(204);
  test_support::LogCapture logs;
  auto ready = verify_proxy_ready_with(1500, env(true, {}));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  EXPECT_FALSE(logs.any_contains("after 0 attempts"));
  EXPECT_TRUE(logs.any_contains("[verify_proxy_ready] Attempt 1 failed: "));
}

// A listener that takes connections into its backlog and never answers: a
// SOCKS5 handshake with it stalls until the request's own limit ends it.
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~StalledListener() { ::close(fd_); }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The budget bounds the SOCKS5 phase: attempts go on until it is spent, and
// the phase ends no later than the budget plus one request's limit and one
// pause.
TEST_F(ProbeTest, TheBudgetEndsTheProxyPhase) {
  using namespace std::chrono_literals;
  probe_answers(204);
  StalledListener stalled;
  struct Row {
    const char* what;
    std::uint64_t budget_ms;
    std::optional<std::uint16_t> port;  // none: the refused port
    std::uint32_t min_attempts;
  };
  const Row rows[] = {
      {"refused at once", 400, std::nullopt, 2},
      {"stalled handshakes", 200, stalled.port(), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReadinessEnvironment e = env(true, {});
    if (row.port) e.mixed_port = [port = *row.port] { return port; };
    test_support::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto ready = verify_proxy_ready_with(row.budget_ms, e);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ready);
    EXPECT_TRUE(*ready);
    std::uint32_t reported = 0;
    std::uint32_t failed_lines = 0;
    for (const auto& r : logs.records()) {
      std::uint32_t n = 0;
      if (std::sscanf(r.message.c_str(), "[verify_proxy_ready] SOCKS5 probe failed after %u", &n) ==
          1) {
        reported = n;
      }
      failed_lines += r.message.starts_with("[verify_proxy_ready] Attempt ");
    }
    EXPECT_GE(reported, row.min_attempts);
    EXPECT_EQ(failed_lines, reported) << "every attempt made is one line";
    EXPECT_GE(took, std::chrono::milliseconds(row.budget_ms));
    // One request is bounded by 3 s and a pause is 10 ms here; the rest is
    // room for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(row.budget_ms) + 3s + 10s);
  }
}

}  // namespace
}  // namespace pexora::commands::diagnostics
