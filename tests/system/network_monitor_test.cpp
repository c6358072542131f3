// The network monitor: the snapshot rules, the change test and its log
// line, and the loop's reaction, with a fake adapter list, fake core hooks
// and millisecond periods.
#include "system/network_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/manager.h"
#include "events/event_names.h"
#include "shell/fake_shell.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace pexora::system {
namespace {

using platform::AddressFamily;
using platform::InterfaceAddress;
using platform::InterfaceList;
using platform::NetworkInterface;
using test_support::LogCapture;

constexpr std::string_view kTarget = "pexora_lib::system::network_monitor";
// Only a bound on a wait that should end in microseconds; never reached.
constexpr auto kGuard = std::chrono::seconds(30);

InterfaceAddress v4(std::string text) {
  return {AddressFamily::IPv4, std::move(text)};
}
InterfaceAddress v6(std::string text) {
  return {AddressFamily::IPv6, std::move(text)};
}
NetworkInterface adapter(std::string name, std::vector<InterfaceAddress> addresses) {
  return {std::move(name), std::move(addresses)};
}

TEST(NetworkSnapshotTest, CountAndPrimaryFollowTheNameAndFamilyRules) {
  struct Case {
    const char* what;
    InterfaceQuery query;
    std::uint64_t count;
    std::optional<std::string> primary;
  };
  const std::vector<Case> cases = {
      {"Wi-Fi with a loopback listed first",
       InterfaceList{adapter("lo", {v4("127.0.0.1"), v6("::1")}),
                     adapter("Wi-Fi", {v4("192.168.1.23")})},
       1, "Wi-Fi:192.168.1.23"},
      {"tunnels and lo-prefixed names are passed over",
       InterfaceList{adapter("tun0", {v4("198.18.0.1")}), adapter("utun3", {v4("10.0.0.2")}),
                     adapter("loop1", {v4("10.0.0.3")}), adapter("eth0", {v6("fe80::1")})},
       1, std::nullopt},
      {"the name test is case-sensitive",
       InterfaceList{adapter("Loopback Pseudo-Interface 1", {v4("127.0.0.1")}),
                     adapter("TUN", {v4("10.1.1.1")})},
       2, "Loopback Pseudo-Interface 1:127.0.0.1"},
      {"first IPv4 of the first adapter that has one",
       InterfaceList{adapter("eth1", {}), adapter("wlan0", {v6("2001:db8::5")}),
                     adapter("Ethernet", {v6("fe80::2"), v4("192.168.1.5"), v4("192.168.1.6")}),
                     adapter("eth2", {v4("10.9.9.9")})},
       3, "Ethernet:192.168.1.5"},
      {"no adapters", InterfaceList{}, 0, std::nullopt},
      {"the query failed", std::unexpected(std::string("no permission")), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(count_active_interfaces(c.query), c.count);
    EXPECT_EQ(primary_interface_address(c.query), c.primary);
  }
}

TEST(NetworkSnapshotTest, ChangeLineQuotesThePrimaryAsDebugText) {
  EXPECT_EQ(optional_debug_text(std::nullopt), "None");
  EXPECT_EQ(optional_debug_text("Wi-Fi:192.168.1.23"), R"(Some("Wi-Fi:192.168.1.23"))");
  EXPECT_EQ(optional_debug_text("a\"b\\c\nd"), R"(Some("a\"b\\c\nd"))");

  EXPECT_EQ(network_change_message({"Wi-Fi:192.168.1.23", 1}, {std::nullopt, 0}),
            "[NetworkMonitor] Network change detected: interfaces 1 -> 0, gateway "
            "Some(\"Wi-Fi:192.168.1.23\") -> None");
}

TEST(NetworkSnapshotTest, CoreDownPayloadHasItsThreeKeysInOrder) {
  EXPECT_EQ(core_down_payload(1'700'000'000'123).dump(),
            R"({"connected":false,"coreRunning":false,"timestamp":1700000000123})");
}

TEST(NetworkInterfacesTest, LinuxListerGivesUniqueNamesAndWellFormedAddresses) {
  const auto list = platform::list_network_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error();
  std::set<std::string> names;
  for (const NetworkInterface& a : *list) {
    EXPECT_TRUE(names.insert(a.name).second) << "listed twice: " << a.name;
    for (const InterfaceAddress& address : a.addresses) {
      unsigned char buffer[16];
      const int family = address.family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
      EXPECT_EQ(::inet_pton(family, address.text.c_str(), buffer), 1) << address.text;
    }
  }
  // The loopback adapter exists on every Linux machine, also in containers.
  EXPECT_TRUE(names.contains("lo"));
}

// The rest of the program as the monitor sees it, recording every call.
class FakeWorld {
 public:
  // Takes effect at the next snapshot, never between its two readings (the
  // count, then the primary address), which would mix two networks.
  void set_network(InterfaceQuery query) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(query);
  }

  // Waits until the adapters have been listed at least n times in all.
  void wait_list_calls(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kGuard, [&] { return list_calls_ >= n; }));
  }
  int list_calls() {
    std::lock_guard lock(mutex_);
    return list_calls_;
  }
  // Waits until a call named name has been recorded.
  void wait_call(const std::string& name) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(
        lock, kGuard,
        [&] { return std::find(calls_.begin(), calls_.end(), name) != calls_.end(); }))
        << "no call " << name;
  }
  // Waits until a call named name has been recorded n times.
  void wait_call_count(const std::string& name, std::ptrdiff_t n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(
        lock, kGuard, [&] { return std::count(calls_.begin(), calls_.end(), name) >= n; }))
        << "fewer than " << n << " calls " << name;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  NetworkMonitorParts hooks() {
    NetworkMonitorParts h = program_network_monitor_parts();  // emit: through the handle
    h.list_interfaces = [this] {
      std::lock_guard lock(mutex_);
      if (list_calls_ % 2 == 0 && pending_) {
        network_ = std::move(*pending_);
        pending_.reset();
      }
      ++list_calls_;
      changed_.notify_all();
      return network_;
    };
    h.core_healthy = [this] {
      record("healthy");
      if (on_healthy) on_healthy();
      return healthy;
    };
    h.core_expected = [this] { return expected; };
    h.close_all_connections = [this]() -> std::expected<void, px::AppError> {
      if (on_close) on_close();
      record("close");
      return close_result;
    };
    h.find_core_binary = [this] {
      record("find");
      return executable;
    };
    h.resolve_core_config_path = [this] {
      record("config");
      return config;
    };
    h.auto_restart = [this](const std::filesystem::path& exe, const std::filesystem::path& cfg,
                            std::uint32_t limit) {
      record("restart " + exe.string() + " " + cfg.string() + " " + std::to_string(limit));
      if (on_restart) on_restart();
      return restart_result;
    };
    h.apply_system_proxy = [this] {
      record("proxy");
      return proxy_result;
    };
    h.proxy_set_by_program = [this] { return ours; };
    h.unix_millis = [] { return std::int64_t{1'700'000'000'123}; };
    return h;
  }

  // Answers of the fakes; set before the monitor starts.
  bool healthy = true;
  // The manager's mode says a core should run.
  bool expected = true;
  // What this program wrote into the system proxy.
  std::optional<std::string> ours = "127.0.0.1:7890";
  std::expected<void, px::AppError> close_result;
  std::expected<std::filesystem::path, px::AppError> executable{"/opt/app/mihomo"};
  std::expected<std::filesystem::path, px::AppError> config{"/data/runtime.yaml"};
  std::expected<void, px::AppError> restart_result;
  std::expected<void, std::string> proxy_result;
  std::function<void()> on_close;
  std::function<void()> on_healthy;
  std::function<void()> on_restart;

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  InterfaceQuery network_ = InterfaceList{};
  std::optional<InterfaceQuery> pending_;
  int list_calls_ = 0;
  std::vector<std::string> calls_;
};

constexpr NetworkMonitorTiming kFast{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(1)};

const InterfaceList kHome = {adapter("lo", {v4("127.0.0.1")}),
                             adapter("Wi-Fi", {v4("192.168.1.23")})};

// One change of network under a running monitor that has a shell to tell:
// the monitor starts on kHome, the network becomes `after`, and the monitor
// stops once `reacted` has seen the reaction through.
struct NetworkChange {
  void run(InterfaceQuery after, const std::function<void()>& reacted) {
    world.set_network(kHome);
    NetworkMonitor monitor(world.hooks(), kFast);
    monitor.start(shell);
    world.set_network(std::move(after));
    reacted();
    monitor.stop();
  }

  LogCapture logs;
  FakeWorld world;
  std::shared_ptr<shell::FakeShell> shell = std::make_shared<shell::FakeShell>();
};

std::vector<std::string> info_and_above(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target == kTarget && r.level != "DEBUG" && r.level != "TRACE") {
      out.push_back(r.level + " " + r.message);
    }
  }
  return out;
}

// The loop's last two lines: it saw the stop signal and ended.
void expect_loop_ended_on_the_stop_signal(const LogCapture& logs) {
  const auto all = logs.messages(kTarget);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "[NetworkMonitor] Received stop signal");
  EXPECT_EQ(all.back(), "[NetworkMonitor] Monitor loop exited");
}

TEST(NetworkMonitorTest, QuietNetworkLogsOnlyTheStartAndTakesTheBaseline) {
  LogCapture logs;
  FakeWorld world;
  world.set_network(kHome);
  {
    NetworkMonitor monitor(world.hooks(), kFast);
    monitor.start(nullptr);
    EXPECT_EQ(monitor.state(), (MonitorState{"Wi-Fi:192.168.1.23", 1}));
    world.wait_list_calls(2 + 2 * 5);  // the baseline and five cycles
    monitor.stop();
    EXPECT_EQ(monitor.state(), std::nullopt);
    EXPECT_FALSE(monitor.running());
  }
  EXPECT_TRUE(world.calls().empty());
  EXPECT_EQ(info_and_above(logs), (std::vector<std::string>{"INFO [NetworkMonitor] Stopped",
                                                            "INFO [NetworkMonitor] Started"}));
  expect_loop_ended_on_the_stop_signal(logs);
}

TEST(NetworkMonitorTest, ChangesAreFoundAgainstThePreviousSnapshot) {
  struct Case {
    const char* what;
    InterfaceQuery after;
    std::optional<std::string> change_line;  // none: no change
  };
  const std::vector<Case> cases = {
      {"the primary address moves",
       InterfaceList{adapter("lo", {v4("127.0.0.1")}), adapter("Wi-Fi", {v4("192.168.1.40")})},
       "interfaces 1 -> 1, gateway Some(\"Wi-Fi:192.168.1.23\") -> Some(\"Wi-Fi:192.168.1.40\")"},
      {"a second address after the first",
       InterfaceList{adapter("lo", {v4("127.0.0.1")}),
                     adapter("Wi-Fi", {v4("192.168.1.23"), v4("192.168.1.99")})},
       std::nullopt},
      {"an IPv6-only adapter comes",
       InterfaceList{adapter("lo", {v4("127.0.0.1")}), adapter("Wi-Fi", {v4("192.168.1.23")}),
                     adapter("eth0", {v6("2001:db8::7")})},
       "interfaces 1 -> 2, gateway Some(\"Wi-Fi:192.168.1.23\") -> Some(\"Wi-Fi:192.168.1.23\")"},
      {"the core's own tunnel comes",
       InterfaceList{adapter("lo", {v4("127.0.0.1")}), adapter("Wi-Fi", {v4("192.168.1.23")}),
                     adapter("tun0", {v4("198.18.0.1")})},
       std::nullopt},
      {"every adapter loses its addresses", InterfaceList{adapter("lo", {}), adapter("Wi-Fi", {})},
       "interfaces 1 -> 0, gateway Some(\"Wi-Fi:192.168.1.23\") -> None"},
      {"the query fails", std::unexpected(std::string("failed")),
       "interfaces 1 -> 0, gateway Some(\"Wi-Fi:192.168.1.23\") -> None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    FakeWorld world;
    world.set_network(kHome);
    NetworkMonitor monitor(world.hooks(), kFast);
    monitor.start(nullptr);
    world.wait_list_calls(2 + 4);  // at least one whole cycle on the baseline
    world.set_network(c.after);
    if (c.change_line) {
      world.wait_call("close");
    } else {
      // Two whole cycles on the new list.
      world.wait_list_calls(world.list_calls() + 6);
    }
    monitor.stop();

    const auto lines = info_and_above(logs);
    std::vector<std::string> expected = {"INFO [NetworkMonitor] Stopped",
                                         "INFO [NetworkMonitor] Started"};
    if (c.change_line) {
      expected.push_back("INFO [NetworkMonitor] Network change detected: " + *c.change_line);
      expected.push_back("INFO [NetworkMonitor] Core still alive after network change");
      EXPECT_EQ(world.calls(), (std::vector<std::string>{"healthy", "close"}));
    } else {
      EXPECT_TRUE(world.calls().empty());
    }
    EXPECT_EQ(lines, expected);
  }
}

TEST(NetworkMonitorTest, LiveCoreOnlyHasItsConnectionsClosed) {
  struct Case {
    const char* what;
    std::expected<void, px::AppError> close_result;
    std::vector<std::string> extra_lines;
  };
  const px::AppError refused = px::AppError::e3003("关闭所有连接失败: 500");
  const std::vector<Case> cases = {
      {"closing works", {}, {}},
      {"closing fails",
       std::unexpected(refused),
       {"WARN [NetworkMonitor] Failed to close stale connections: " + refused.reason()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkChange change;
    change.world.healthy = true;
    change.world.close_result = c.close_result;
    ASSERT_NO_FATAL_FAILURE(change.run(InterfaceList{}, [&] { change.world.wait_call("close"); }));

    EXPECT_EQ(change.world.calls(), (std::vector<std::string>{"healthy", "close"}));
    EXPECT_TRUE(change.shell->events().empty());
    auto lines = info_and_above(change.logs);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "INFO [NetworkMonitor] Core still alive after network change");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), c.extra_lines);
  }
}

TEST(NetworkMonitorTest, DeadCoreIsRestartedAndTheProxyWrittenAgainWhereItWasOurs) {
  const std::string restart = "restart /opt/app/mihomo /data/runtime.yaml 3";
  struct Case {
    const char* what;
    std::optional<std::string> ours;
    std::expected<void, std::string> proxy_result;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"the proxy is written",
       "127.0.0.1:7890",
       {},
       {"INFO [NetworkMonitor] Core restarted after network change"}},
      {"the proxy write fails",
       "127.0.0.1:7890",
       std::unexpected(std::string(R"({"code":"E3003"})")),
       {"INFO [NetworkMonitor] Core restarted after network change",
        R"(ERROR [NetworkMonitor] Failed to re-enable system proxy: {"code":"E3003"})"}},
      {"the proxy is the user's or off",
       std::nullopt,
       {},
       {"INFO [NetworkMonitor] Core restarted after network change",
        "INFO [NetworkMonitor] System proxy was not set by this program; left as it is"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkChange change;
    change.world.healthy = false;
    change.world.ours = c.ours;
    change.world.proxy_result = c.proxy_result;
    const std::string last = c.ours ? "proxy" : restart;
    ASSERT_NO_FATAL_FAILURE(change.run(InterfaceList{adapter("Ethernet", {v4("10.0.0.8")})},
                                       [&] { change.world.wait_call(last); }));

    std::vector<std::string> calls = {"healthy", "find", "config", restart};
    if (c.ours) calls.emplace_back("proxy");
    EXPECT_EQ(change.world.calls(), calls);
    EXPECT_TRUE(change.shell->events().empty());
    auto lines = info_and_above(change.logs);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3],
              "WARN [NetworkMonitor] Core not alive after network change, triggering restart");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), c.tail);
  }
}

TEST(NetworkMonitorTest, ACoreThatShouldNotRunIsNotStarted) {
  // Stopped by the user or never started: the manager's mode is NotRunning.
  NetworkChange change;
  change.world.healthy = false;
  change.world.expected = false;
  ASSERT_NO_FATAL_FAILURE(change.run(InterfaceList{adapter("Ethernet", {v4("10.0.0.8")})},
                                     [&] { change.world.wait_call("healthy"); }));

  EXPECT_EQ(change.world.calls(), (std::vector<std::string>{"healthy"}));
  EXPECT_TRUE(change.shell->events().empty());
  auto lines = info_and_above(change.logs);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{
                "INFO [NetworkMonitor] No core should be running; nothing is restarted"}));

  // The process-wide manager of this test has started no core.
  ASSERT_EQ(core::core_manager()->mode(), core::CoreMode::NotRunning);
  EXPECT_FALSE(program_network_monitor_parts().core_expected());
}

TEST(NetworkMonitorTest, FailedRestartIsLoggedAndTheFrontEndToldTheCoreIsDown) {
  struct Case {
    const char* what;
    int failing_step;  // 0 find, 1 config, 2 restart
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"no core executable", 0, {"healthy", "find"}},
      {"no configuration path", 1, {"healthy", "find", "config"}},
      {"restart refused at the limit",
       2,
       {"healthy", "find", "config", "restart /opt/app/mihomo /data/runtime.yaml 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkChange change;
    change.world.healthy = false;
    const px::AppError failure =
        c.failing_step == 2 ? px::AppError::e3001(std::nullopt) : px::AppError::e3003("missing");
    if (c.failing_step == 0) change.world.executable = std::unexpected(failure);
    if (c.failing_step == 1) change.world.config = std::unexpected(failure);
    if (c.failing_step == 2) change.world.restart_result = std::unexpected(failure);
    ASSERT_NO_FATAL_FAILURE(change.run(
        InterfaceList{}, [&] { ASSERT_TRUE(change.shell->wait_for_events(1, kGuard)); }));

    EXPECT_EQ(change.world.calls(), c.calls);
    const auto events = change.shell->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, events::kCoreStatusChange);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"connected":false,"coreRunning":false,"timestamp":1700000000123})");
    auto lines = info_and_above(change.logs);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "ERROR [NetworkMonitor] Failed to restart core: " + failure.reason());
  }
}

TEST(NetworkMonitorTest, RestartsThroughTheManagerEndAtItsLimit) {
  LogCapture logs;
  FakeWorld world;
  world.healthy = false;
  world.config = std::filesystem::path("/nonexistent/runtime.yaml");  // every start fails
  core::CoreManagerOptions options;
  options.restart_delay = std::chrono::milliseconds(1);
  core::CoreManager manager(options);
  NetworkMonitorParts hooks = world.hooks();
  hooks.auto_restart = [&](const std::filesystem::path& exe, const std::filesystem::path& cfg,
                           std::uint32_t limit) { return manager.auto_restart(exe, cfg, limit); };
  world.set_network(kHome);
  auto shell = std::make_shared<shell::FakeShell>();
  NetworkMonitor monitor(std::move(hooks), kFast);
  monitor.start(shell);
  // Four changes: three restarts that fail, then the manager's refusal.
  for (std::size_t n = 1; n <= 4; ++n) {
    world.set_network(n % 2 == 1 ? InterfaceList{} : kHome);
    ASSERT_TRUE(shell->wait_for_events(n, kGuard));
  }
  monitor.stop();

  EXPECT_EQ(manager.restart_count(), 3u);
  std::vector<std::string> failures;
  for (const std::string& line : info_and_above(logs)) {
    if (line.starts_with("ERROR [NetworkMonitor] Failed to restart core: "))
      failures.push_back(line);
  }
  const std::string prefix = "ERROR [NetworkMonitor] Failed to restart core: ";
  const std::string missing = prefix + px::AppError::e5003("/nonexistent/runtime.yaml").reason();
  EXPECT_EQ(failures,
            (std::vector<std::string>{missing, missing, missing,
                                      prefix + px::AppError::e3001(std::nullopt).reason()}));
  EXPECT_EQ(shell->events().size(), 4u);
}

// The helper service as a core manager in service mode needs it: every
// request succeeds and the core reads as stopped.
class AnsweringService final : public core::ServiceClient {
 public:
  std::expected<std::string, std::string> send_request(std::string_view request) override {
    return std::string(request == "STATUS" ? "OK|Stopped" : "OK|");
  }
};

TEST(NetworkMonitorTest, AFailedRestartIsTriedAgainAtTheNextChangeUntilAStartOrStop) {
  // The real core manager: a restart stops the core first, so one that then
  // fails leaves the mode NotRunning while the core is still wanted.
  test_support::TempDir dir("network_monitor_test");
  test_support::FakeController controller;
  controller.answer_version();
  const std::filesystem::path config = dir.path() / "runtime.yaml";
  std::ofstream(config) << "external-controller: 127.0.0.1:" << controller.port() << "\n";
  const std::filesystem::path executable = dir.path() / "mihomo";
  std::ofstream(executable) << "";
  core::CoreManagerOptions options;
  options.restart_delay = std::chrono::milliseconds(1);
  options.service = [] { return std::make_shared<AnsweringService>(); };
  core::CoreManager manager(options);
  ASSERT_TRUE(manager.start_via_service(executable, config));

  LogCapture logs;
  FakeWorld world;
  world.healthy = false;  // the core has died with the network
  world.executable = executable;
  world.config = dir.path() / "missing.yaml";  // so every restart fails
  NetworkMonitorParts hooks = world.hooks();
  hooks.core_expected = [&] {
    world.record("expected");
    return manager.mode() != core::CoreMode::NotRunning;
  };
  hooks.core_generation = [&] { return manager.mode_changes(); };
  hooks.auto_restart = [&](const std::filesystem::path& exe, const std::filesystem::path& cfg,
                           std::uint32_t limit) {
    world.record("restart");
    return manager.auto_restart(exe, cfg, limit);
  };
  world.set_network(kHome);
  auto shell = std::make_shared<shell::FakeShell>();
  NetworkMonitor monitor(std::move(hooks), kFast);
  monitor.start(shell);
  // The first restart fails, each later change tries again until the
  // manager's limit refuses the fourth.
  for (std::size_t n = 1; n <= 4; ++n) {
    world.set_network(n % 2 == 1 ? InterfaceList{} : kHome);
    ASSERT_TRUE(shell->wait_for_events(n, kGuard)) << "no reaction to change " << n;
  }
  EXPECT_EQ(manager.restart_count(), 3u);
  const auto restarts = [&] { return std::ranges::count(world.calls(), std::string("restart")); };
  EXPECT_EQ(restarts(), 4);

  // A start and a stop since: the user's stop stands.
  ASSERT_TRUE(manager.start_via_service(executable, config));
  ASSERT_TRUE(manager.stop());
  const auto looks = std::ranges::count(world.calls(), std::string("expected"));
  world.set_network(InterfaceList{});
  world.wait_call_count("expected", looks + 1);
  monitor.stop();

  EXPECT_EQ(restarts(), 4);
  EXPECT_EQ(shell->events().size(), 4u);
  EXPECT_EQ(info_and_above(logs).back(),
            "INFO [NetworkMonitor] No core should be running; nothing is restarted");
}

TEST(NetworkMonitorTest, StopDuringAReactionEndsTheLoopAtItsNextWait) {
  LogCapture logs;
  FakeWorld world;
  world.healthy = true;
  world.set_network(kHome);
  NetworkMonitor monitor(world.hooks(), kFast);
  int calls_at_stop = -1;
  world.on_close = [&] {
    monitor.signal_stop();
    calls_at_stop = world.list_calls();
  };
  monitor.start(nullptr);
  world.set_network(InterfaceList{});
  world.wait_call("close");
  monitor.stop();

  // The reaction ran to its end; no cycle followed the signal.
  EXPECT_EQ(world.calls(), (std::vector<std::string>{"healthy", "close"}));
  EXPECT_EQ(world.list_calls(), calls_at_stop);
  expect_loop_ended_on_the_stop_signal(logs);
}

TEST(NetworkMonitorTest, AReactionAskedToStopStartsNoCoreAndWritesNoProxy) {
  // The exit asks the monitor to stop and may clean up before the reaction
  // under way has ended: what the reaction would still do is left undone.
  const std::string restart = "restart /opt/app/mihomo /data/runtime.yaml 3";
  struct Case {
    const char* what;
    bool during_restart;  // else while it asks whether the core lives
    std::vector<std::string> calls;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"asked while it looks at the core",
       false,
       {"healthy"},
       "[NetworkMonitor] Stopping; the core is not restarted"},
      {"asked while it restarts the core",
       true,
       {"healthy", "find", "config", restart},
       "[NetworkMonitor] Stopping; the system proxy is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    FakeWorld world;
    world.healthy = false;
    world.set_network(kHome);
    NetworkMonitor monitor(world.hooks(), kFast);
    (c.during_restart ? world.on_restart : world.on_healthy) = [&] { monitor.signal_stop(); };
    monitor.start(nullptr);
    world.set_network(InterfaceList{adapter("Ethernet", {v4("10.0.0.8")})});
    world.wait_call(c.calls.back());
    monitor.stop();

    EXPECT_EQ(world.calls(), c.calls);
    EXPECT_TRUE(logs.contains(c.line));
  }
}

TEST(NetworkMonitorTest, AReactionThatStopsOrRestartsTheMonitorEndsItsLoop) {
  // A reaction runs on the loop's own thread, which cannot wait for the loop
  // it runs: each of these only signals, and a stop from outside still ends
  // the loop and waits for it.
  struct Case {
    const char* what;
    std::function<void(NetworkMonitor&)> call;
  };
  const std::vector<Case> cases = {
      {"signal_stop", [](NetworkMonitor& m) { m.signal_stop(); }},
      {"stop", [](NetworkMonitor& m) { m.stop(); }},
      {"start", [](NetworkMonitor& m) { m.start(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    FakeWorld world;
    world.set_network(kHome);
    NetworkMonitor monitor(world.hooks(), kFast);
    world.on_close = [&] { c.call(monitor); };
    monitor.start(nullptr);
    world.set_network(InterfaceList{});
    world.wait_call("close");
    monitor.stop();

    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(monitor.state(), std::nullopt);
    EXPECT_EQ(world.calls(), (std::vector<std::string>{"healthy", "close"}));
    const auto all = logs.messages(kTarget);
    EXPECT_EQ(std::count(all.begin(), all.end(), "[NetworkMonitor] Started"), 1);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "[NetworkMonitor] Monitor loop exited");
  }
}

TEST(NetworkMonitorTest, SecondStartStopsTheFirstLoopAndTakesAFreshBaseline) {
  LogCapture logs;
  FakeWorld world;
  world.set_network(kHome);
  NetworkMonitor monitor(world.hooks(), kFast);
  monitor.start(nullptr);
  world.wait_list_calls(2 + 2);

  const InterfaceList office = {adapter("Ethernet", {v4("10.0.0.8")}),
                                adapter("Wi-Fi", {v4("192.168.1.23")})};
  world.set_network(office);
  // A cycle of the first loop may see the change before the restart; only
  // the baseline of the second start counts after it.
  monitor.start(nullptr);
  EXPECT_EQ(monitor.state(), (MonitorState{"Ethernet:10.0.0.8", 2}));
  const auto before_second = world.calls().size();
  world.wait_list_calls(world.list_calls() + 6);
  monitor.stop();

  EXPECT_EQ(world.calls().size(), before_second);  // no reaction to the new network
  const auto all = logs.messages(kTarget);
  const auto count = [&](std::string_view m) { return std::count(all.begin(), all.end(), m); };
  EXPECT_EQ(count("[NetworkMonitor] Stopped"), 2);
  EXPECT_EQ(count("[NetworkMonitor] Started"), 2);
  EXPECT_EQ(count("[NetworkMonitor] Monitor loop exited"), 2);
  // The first loop had ended before the second one started.
  const auto first_exit = std::find(all.begin(), all.end(), "[NetworkMonitor] Monitor loop exited");
  const auto second_start =
      std::find(std::find(all.begin(), all.end(), "[NetworkMonitor] Started") + 1, all.end(),
                "[NetworkMonitor] Started");
  EXPECT_LT(first_exit, second_start);
}

}  // namespace
}  // namespace pexora::system
