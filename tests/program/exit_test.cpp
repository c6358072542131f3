// The exit: its sequence and bounds, and the clean-up (the system proxy this
// program set, the core in either mode), against a pretend proxy setting, a
// scripted helper service and the fake controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/service_client.h"
#include "program/run.h"
#include "support/fake_controller.h"
#include "support/forwarding_proxy_store.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "system/network_monitor.h"
#include "system/proxy.h"

namespace pexora {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const auto* const kProxy =
    ::testing::AddGlobalTestEnvironment(new test_support::ProxyStoreEnvironment);

constexpr std::string_view kOurs = "127.0.0.1:7890";

// The desktop's proxy setting: what it reads now and the writes it got.
class ProxySetting final : public platform::SystemProxyStore {
 public:
  std::expected<void, std::string> write(const Write& request) override {
    std::lock_guard lock(mutex_);
    writes_.push_back(request);
    raw_.enabled = request.use_proxy;
    if (request.use_proxy) raw_.server = request.host + ":" + std::to_string(request.port);
    return {};
  }
  std::expected<Raw, std::string> read() override {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  void set(Raw raw) {
    std::lock_guard lock(mutex_);
    raw_ = std::move(raw);
  }
  bool enabled() const {
    std::lock_guard lock(mutex_);
    return raw_.enabled;
  }

 private:
  mutable std::mutex mutex_;
  Raw raw_;
  std::vector<Write> writes_;
};

// A helper service that records its requests and answers STATUS from a list
// (the last answer repeats).
class ScriptedService final : public core::ServiceClient {
 public:
  explicit ScriptedService(std::vector<std::expected<std::string, std::string>> statuses)
      : statuses_(std::move(statuses)) {}
  std::expected<std::string, std::string> send_request(std::string_view request) override {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(request);
    if (request != "STATUS") return std::string("OK|");
    auto answer = statuses_[std::min(next_, statuses_.size() - 1)];
    ++next_;
    return answer;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::expected<std::string, std::string>> statuses_;
  std::size_t next_ = 0;
  std::vector<std::string> requests_;
};

class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    test_support::ForwardingProxyStore::get().use(setting_);
  }
  void TearDown() override {
    system::note_program_proxy(std::nullopt);
    test_support::ForwardingProxyStore::get().use(nullptr);
  }

  // The system proxy as this program left it set.
  void proxy_set_by_us() {
    setting_->set({true, std::string(kOurs), ""});
    system::note_program_proxy(std::string(kOurs));
  }

  // A manager that believes the helper service runs the core, aimed at the
  // fake controller.
  std::unique_ptr<core::CoreManager> service_mode_manager(std::shared_ptr<ScriptedService> svc) {
    controller_.answer_version("svc");
    std::ofstream(dir_.path() / "runtime.yaml")
        << "external-controller: '127.0.0.1:" << controller_.port() << "'\n";
    std::ofstream(dir_.path() / "mihomo") << "#!/bin/sh\n";
    core::CoreManagerOptions options;
    options.ready_timeout = std::chrono::seconds(60);  // only ends a start that hangs
    options.service = [svc] { return svc; };
    auto manager = std::make_unique<core::CoreManager>(std::move(options));
    EXPECT_TRUE(manager->start_via_service(dir_.path() / "mihomo", dir_.path() / "runtime.yaml"));
    return manager;
  }
  std::size_t patches() const {
    std::size_t n = 0;
    for (const auto& seen : controller_.requests()) {
      if (seen.method == "PATCH" && seen.target == "/configs") {
        EXPECT_EQ(seen.body, R"({"tun":{"enable":false}})");
        ++n;
      }
    }
    return n;
  }

  std::shared_ptr<ProxySetting> setting_ = std::make_shared<ProxySetting>();
  test_support::TempDir dir_{"px-exit"};
  test_support::FakeController controller_;
};

// The exit's steps in the order they ran, "end <code>" for end_process. The
// steps hold it: one left running past its bound may end after the test.
class StepLog : public std::enable_shared_from_this<StepLog> {
 public:
  std::function<void()> step(std::string name, std::function<void()> body = {}) {
    return [self = shared_from_this(), name = std::move(name), body = std::move(body)] {
      if (body) body();
      self->add(name);
    };
  }
  std::function<void(int)> end() {
    return [self = shared_from_this()](int code) { self->add("end " + std::to_string(code)); };
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(name));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

class ExitCleanup : public ExitTest {};
class ServiceModeExit : public ExitTest {};

TEST_F(ExitCleanup, AHangingOrFailingCleanUpDoesNotHoldTheExit) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  EXPECT_FALSE(
      app::run_exit_cleanup(std::chrono::milliseconds(50), [released] { released.wait(); }));
  release->set_value();
  EXPECT_TRUE(app::run_exit_cleanup(std::chrono::seconds(30),
                                    [] { throw std::runtime_error("clean-up fault"); }));
  bool ran = false;
  EXPECT_TRUE(app::run_exit_cleanup(std::chrono::seconds(30), [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(ExitCleanup, WithNoCoreRunningItFinishes) {
  // The process's own manager, as the program's clean-up finds it: nothing
  // runs, its controller is the fake one and its helper service a script.
  auto svc = std::make_shared<ScriptedService>(
      std::vector<std::expected<std::string, std::string>>{"OK|Stopped"});
  core::CoreManagerOptions options;
  options.service = [svc] { return svc; };
  auto manager = std::make_shared<core::CoreManager>(std::move(options));
  manager->set_api_endpoint(core::controller_base_url(controller_.port()), std::nullopt);
  ASSERT_TRUE(core::install_core_manager(manager));
  proxy_set_by_us();
  test_support::LogCapture log;
  auto steps = std::make_shared<StepLog>();
  app::ExitSequence sequence;
  sequence.stop_monitor = steps->step("monitor stopped");
  sequence.release_shell = steps->step("shell released");
  sequence.stop_runtime = steps->step("pools ended");
  sequence.end_process = steps->end();
  app::run_exit_sequence(0, sequence);

  EXPECT_THAT(steps->steps(), ElementsAre("monitor stopped", "shell released", "pools ended"));
  EXPECT_FALSE(setting_->enabled());
  EXPECT_EQ(system::proxy_set_by_program(), std::nullopt);
  EXPECT_TRUE(svc->requests().empty());
  EXPECT_TRUE(controller_.requests().empty());
  EXPECT_EQ(manager->mode(), core::CoreMode::NotRunning);
  // Only the lines of what it did: the proxy cleared, no core to stop.
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    if (r.level != "DEBUG" && r.level != "TRACE") lines.push_back(r.target + ": " + r.message);
  }
  EXPECT_THAT(lines, ElementsAre("pexora_lib: Application exiting, cleaning up...",
                                 "pexora_lib::system::proxy: Clearing system proxy",
                                 "pexora_lib::system::proxy: System proxy cleared",
                                 "pexora_lib: Cleanup completed"));
}

// The exit comes while a network change's reaction is held up (a core that
// takes its time to answer) beyond the bound of the monitor's stop.
TEST_F(ExitCleanup, AMonitorThatDoesNotStopInTimeStillLetsTheCleanUpRun) {
  auto svc = std::make_shared<ScriptedService>(
      std::vector<std::expected<std::string, std::string>>{"OK|Stopped"});
  auto manager = service_mode_manager(svc);
  proxy_set_by_us();

  std::atomic<int> lists{0};
  std::promise<void> reacting;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  system::NetworkMonitorParts parts = system::program_network_monitor_parts();
  // The baseline's two readings see one network, every later one another.
  parts.list_interfaces = [&lists]() -> system::InterfaceQuery {
    const bool before = lists.fetch_add(1) < 2;
    return platform::InterfaceList{
        {"eth0", {{platform::AddressFamily::IPv4, before ? "10.0.0.1" : "10.0.0.2"}}}};
  };
  parts.core_healthy = [&reacting, released] {
    reacting.set_value();
    released.wait();
    return true;
  };
  parts.close_all_connections = []() -> std::expected<void, px::AppError> { return {}; };
  system::NetworkMonitor monitor(
      std::move(parts),
      {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  monitor.start(nullptr);
  reacting.get_future().wait();

  test_support::LogCapture log;
  auto steps = std::make_shared<StepLog>();
  app::ExitSequence sequence;
  sequence.stop_monitor = steps->step("monitor stopped", [&monitor] { monitor.stop(); });
  sequence.cleanup = steps->step("cleaned up", [&] {
    app::exit_cleanup(*manager, *svc, {std::chrono::seconds(30), std::chrono::milliseconds(1)});
  });
  sequence.release_shell = steps->step("shell released");
  sequence.stop_runtime = steps->step("pools ended");
  sequence.end_process = steps->end();
  sequence.teardown_limit = std::chrono::milliseconds(100);
  app::run_exit_sequence(0, sequence);

  // Cleaned up all the same, then ended at once: the reaction still runs.
  EXPECT_THAT(steps->steps(), ElementsAre("cleaned up", "end 0"));
  EXPECT_FALSE(setting_->enabled());
  EXPECT_EQ(patches(), 1u);
  auto requests = svc->requests();
  EXPECT_THAT(std::vector<std::string>(requests.begin() + 1, requests.end()),
              ElementsAre("STOP", "STATUS"));
  EXPECT_THAT(
      log.messages("pexora_lib"),
      ElementsAre("Application exiting, cleaning up...",
                  "The network monitor did not stop within 100 ms; cleaning up all the same",
                  "Stopping service mode core...", "Service mode core stopped",
                  "Cleanup completed"));

  // The stop that was given up on ends once the reaction does.
  release.set_value();
  EXPECT_TRUE(test_support::eventually([&] { return steps->steps().size() == 3; }));
  EXPECT_FALSE(monitor.running());
}

TEST_F(ServiceModeExit, TunOffThenStopThenStatusUntilStopped) {
  auto svc = std::make_shared<ScriptedService>(
      std::vector<std::expected<std::string, std::string>>{"OK|Running|42", "OK|Stopped"});
  auto manager = service_mode_manager(svc);
  test_support::LogCapture log;
  app::exit_cleanup(*manager, *svc, {std::chrono::seconds(30), std::chrono::milliseconds(1)});
  EXPECT_EQ(patches(), 1u);
  auto requests = svc->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests[0], StartsWith("START|"));
  EXPECT_THAT(std::vector<std::string>(requests.begin() + 1, requests.end()),
              ElementsAre("STOP", "STATUS", "STATUS"));
  EXPECT_THAT(log.messages("pexora_lib"),
              ElementsAre("Stopping service mode core...", "Service mode core stopped"));
  // The process ends next; the manager is not stopped a second time.
  EXPECT_EQ(manager->mode(), core::CoreMode::Service);
}

TEST_F(ServiceModeExit, TheWaitEndsOnAFailedStatusOrAtItsLimit) {
  auto failing = std::make_shared<ScriptedService>(
      std::vector<std::expected<std::string, std::string>>{std::unexpected("pipe gone")});
  auto manager = service_mode_manager(failing);
  app::exit_cleanup(*manager, *failing, {std::chrono::seconds(30), std::chrono::milliseconds(1)});
  auto failing_requests = failing->requests();
  EXPECT_EQ(std::count(failing_requests.begin(), failing_requests.end(), "STATUS"), 1);

  // "Stop" is shorter than "Stopped" and never ends the wait by itself. The
  // wait is two hundred poll intervals long, so a second poll fits in it
  // however slow the machine is.
  auto busy = std::make_shared<ScriptedService>(
      std::vector<std::expected<std::string, std::string>>{"OK|Stop"});
  auto busy_manager = service_mode_manager(busy);
  app::exit_cleanup(*busy_manager, *busy,
                    {std::chrono::milliseconds(1000), std::chrono::milliseconds(5)});
  auto busy_requests = busy->requests();
  auto statuses = std::count(busy_requests.begin(), busy_requests.end(), "STATUS");
  EXPECT_GE(statuses, 2);
}

}  // namespace
}  // namespace pexora
