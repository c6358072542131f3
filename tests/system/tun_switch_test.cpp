/*
 * Runs TunSwitch::toggle against a scripted mediator and checks the order of its steps, the error
 * it returns and the core mode it ends in. Most mediator callbacks append a word to the fixture's
 * call list, so a test compares one flat sequence; locating the core, handing out the manager,
 * giving the data directory and reading the device state leave no entry. The core manager is the
 * real class, pointed at a fake controller, a scripted service client and a shell script run as
 * the core.
 */
#include "system/tun_switch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>

#include "app/app_handle.h"
#include "shell/fake_shell.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace pexora::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::CoreMode;
using service::ServiceStatus;
using Outcome = std::expected<void, std::string>;

// The helper service as the core manager reaches it: every request recorded,
// START and STOP answered as the test says.
class ScriptedService final : public core::ServiceClient {
 public:
  // Recorded before the reply is chosen, so refused requests count too. START is matched by prefix
  // because more text follows the bar, while STOP must be the whole request.
  std::expected<std::string, std::string> send_request(std::string_view request) override {
    std::lock_guard lock(mutex_);
    requests.emplace_back(request);
    if (request.starts_with("START")) return start_reply;
    if (request == "STOP") return stop_reply;
    return std::string("OK|Stopped");
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests) n += r.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::vector<std::string> requests;
  // The text before the bar is the status, and after ERR comes the reason. An unexpected value
  // stands for a request that got no reply at all.
  std::expected<std::string, std::string> start_reply = std::string("OK|Started");
  std::expected<std::string, std::string> stop_reply = std::string("OK|Stopped");
};

// Holds the scripted answers and the recorded calls. Its members are public because the case table
// uses lambdas that take a plain TunSwitchTest&; a test class derived from the fixture could not
// reach protected members through such a reference.
class TunSwitchTest : public ::testing::Test {
 public:
  // The switch's parts: the settings, the runtime configuration and the
  // helper service scripted, the core manager the test's own.
  class ScriptedParts final : public TunSwitch::Mediator {
   public:
    explicit ScriptedParts(TunSwitchTest& test) : t_(test) {}
    // Recorded before the failure flag is looked at, so a step that fails is still the last entry
    // in the call list.
    std::expected<void, px::AppError> store_choice(bool enable) override {
      t_.record("store " + std::string(enable ? "true" : "false"));
      if (t_.store_fails) return std::unexpected(px::AppError::e3003("settings broken"));
      return {};
    }
    std::expected<void, px::AppError> generate_runtime_config() override {
      t_.record("generate");
      if (t_.generate_fails) return std::unexpected(px::AppError::e3003("no sub.yaml"));
      return {};
    }
    std::expected<fs::path, px::AppError> data_dir() override { return t_.dir.path(); }
    // Statuses are taken from the front, but the last one stays and is repeated: with
    // NotInstalled, Starting the first query gives NotInstalled and later ones Starting. An empty
    // queue means a running service.
    ServiceStatus query_service() override {
      t_.record("query");
      if (t_.statuses.empty()) return ServiceStatus::Running;
      ServiceStatus s = t_.statuses.front();
      if (t_.statuses.size() > 1) t_.statuses.pop_front();
      return s;
    }
    Outcome install_service() override { return t_.step("install", t_.install); }
    Outcome uninstall_service() override { return t_.step("uninstall", Outcome{}); }
    Outcome start_service() override { return t_.step("start", t_.start); }
    Outcome stop_service() override { return t_.step("stop", Outcome{}); }
    // Unlike a status, an outcome is used up when given, and an empty queue means the service
    // answered. One queued failure therefore fails the first wait and lets the wait after a
    // reinstall succeed.
    Outcome wait_for_ipc() override {
      Outcome o = t_.waits.empty() ? Outcome{} : t_.waits.front();
      if (!t_.waits.empty()) t_.waits.pop_front();
      return t_.step("wait", o);
    }
    std::expected<fs::path, px::AppError> locate_core() override {
      if (t_.core_missing) return std::unexpected(px::AppError::e1002());
      return t_.core_path;
    }
    std::shared_ptr<core::CoreManager> manager() override { return t_.manager; }
    void update_traffic_emitter(const core::api::CoreApiClient& c) override {
      t_.record("emitter " + c.base_url);
    }
    void watch_core() override { t_.record("watch"); }
    // Queued readings are used up first, then tun_up answers. An empty optional means the core
    // could not be asked. The lock is held until the return, so record must not be called in here:
    // it takes the same non-recursive mutex.
    std::optional<bool> core_tun_enabled(const core::api::CoreApiClient&) override {
      std::lock_guard lock(t_.mutex_);
      if (t_.tun_readings.empty()) return t_.tun_up;
      auto reading = t_.tun_readings.front();
      t_.tun_readings.pop_front();
      return reading;
    }
    std::expected<void, std::string> emit_status(bool enabled) override {
      t_.record("event " + std::string(enabled ? "true" : "false"));
      if (!t_.emit_works) return std::unexpected(std::string("no window took it"));
      return {};
    }
    // Returns at once and notes the length, so long pauses cost the test no time and can still be
    // counted.
    void sleep(std::chrono::milliseconds d) override {
      t_.record("sleep " + std::to_string(d.count()));
    }

   private:
    TunSwitchTest& t_;
  };

  void SetUp() override {
    app::set_app_handle(std::make_shared<shell::FakeShell>());
    controller.answer_version();
    controller.reply("GET /configs", 200, R"({"mixed-port":7890,"tun":{"enable":true}})");
    controller.reply("PATCH /configs", 204);
    controller.reply("PUT /configs", 204);
    config = dir.path() / "runtime.yaml";
    std::ofstream(config) << "external-controller: 127.0.0.1:" << controller.port() << "\n";
    core_path = dir.path() / "mihomo";
    // exec replaces the shell with sleep, so the pid the manager knows is the process that stays
    // alive, and stopping it leaves no orphan. The file needs the execute bit to be started as a
    // program.
    std::ofstream(core_path) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(core_path.c_str(), 0755);

    core::CoreManagerOptions options;
    options.ready_timeout = 10s;
    options.first_ready_pause = 5ms;
    options.restart_delay = 0ms;
    options.service_poll_interval = 1ms;
    options.service = [this] { return service; };
    // The flag is looked at when the manager calls, so a test can take the sidecar away after
    // SetUp.
    options.sidecar_program = [this]() -> std::expected<fs::path, px::AppError> {
      if (sidecar_missing) return std::unexpected(px::AppError::e1002());
      return core_path;
    };
    manager = std::make_shared<core::CoreManager>(std::move(options));
    manager->set_api_endpoint(controller.base_url(), std::nullopt);
  }
  // Stops a child that a test left running, which would otherwise sleep on for minutes.
  void TearDown() override { (void)manager->stop(); }

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(what));
  }
  Outcome step(const std::string& name, const Outcome& outcome) {
    record(name);
    return outcome;
  }
  bool called(const std::string& what) {
    std::lock_guard lock(mutex_);
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  }
  // Puts the core into the service, as a first successful switch does.
  void switch_on() {
    // With nothing scripted the service is running and answers the first wait, so nothing is
    // installed or started. A failed ASSERT leaves this helper but not the calling test. The list
    // is cleared so that later comparisons begin at the next toggle.
    ASSERT_EQ(tun.toggle(true), true);
    ASSERT_EQ(manager->mode(), CoreMode::Service);
    calls.clear();
  }

  // Members are destroyed in reverse order, so the switch and its parts go before the manager, and
  // the directory with the core script goes last.
  test_support::TempDir dir{"tun_switch_test"};
  test_support::FakeController controller;
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<core::CoreManager> manager;
  fs::path config;
  fs::path core_path;

  bool store_fails = false;
  bool generate_fails = false;
  bool core_missing = false;
  bool sidecar_missing = false;
  bool emit_works = true;
  std::optional<bool> tun_up = true;
  std::deque<std::optional<bool>> tun_readings;  // read first, then tun_up
  std::deque<ServiceStatus> statuses;
  Outcome install;
  Outcome start;
  std::deque<Outcome> waits;

  std::mutex mutex_;
  std::vector<std::string> calls;

  ScriptedParts parts{*this};
  TunSwitch tun{parts};
};

// Compares the whole text, not a part of it. The ASSERT leaves this helper before error() is read
// on a value; the caller goes on.
void expect_runtime_error(const std::expected<bool, px::AppError>& got, const std::string& text) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(got.error().text(), text);
}

TEST_F(TunSwitchTest, OnInstallsStartsAndMovesTheCoreIntoTheService) {
  // The first query says NotInstalled, so the service is installed, given a second and asked
  // again; Starting then still leads to a start and a wait for the answer.
  statuses = {ServiceStatus::NotInstalled, ServiceStatus::Starting};
  ASSERT_EQ(tun.toggle(true), true);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "store true", "generate", "query", "install", "sleep 1000", "query", "start",
                       "wait", "emitter " + controller.base_url(), "watch", "event true"}));
  EXPECT_EQ(manager->mode(), CoreMode::Service);
  EXPECT_TRUE(tun.status());
  EXPECT_EQ(service->count("START|"), 1u);
  EXPECT_EQ(manager->config_path(), config);

  // On again: the service's core is stopped and started anew.
  ASSERT_EQ(tun.toggle(true), true);
  EXPECT_EQ(service->count("STOP"), 1u);
  EXPECT_EQ(service->count("START|"), 2u);
}

TEST_F(TunSwitchTest, OnFromASidecarStopsTheChildOnlyOnceTheServiceAnswers) {
  ASSERT_TRUE(manager->start_process(core_path, config));
  const auto child = manager->child_pid();
  ASSERT_TRUE(child);
  // One silent wait makes the switch try a reinstall, and the install set below fails, so START is
  // not sent.
  waits = {Outcome(std::unexpected("silent"))};
  statuses = {ServiceStatus::Running};
  install = std::unexpected("Failed to install service with exit code: Some(1)");
  expect_runtime_error(tun.toggle(true),
                       "重装服务失败: Failed to install service with exit code: Some(1)");
  // The repair failed before START: the child kept serving.
  EXPECT_EQ(manager->mode(), CoreMode::Sidecar);
  EXPECT_EQ(manager->child_pid(), child);

  // install is still set to fail, but with no outcome queued the first wait succeeds and the
  // reinstall is not reached.
  waits.clear();
  ASSERT_EQ(tun.toggle(true), true);
  EXPECT_EQ(manager->child_pid(), std::nullopt);
  EXPECT_EQ(manager->mode(), CoreMode::Service);
}

TEST_F(TunSwitchTest, EachFailureOnTheWayInLeavesTheCoreAsItWas) {
  struct Case {
    std::string name;
    std::function<void(TunSwitchTest&)> arrange;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string silent = "Service IPC not ready after 9 attempts (5.20s). Pipe: p";
  const std::vector<Case> cases = {
      {"settings",
       [](TunSwitchTest& t) { t.store_fails = true; },
       "settings broken",
       {"store true"}},
      {"runtime configuration",
       [](TunSwitchTest& t) { t.generate_fails = true; },
       "生成运行时配置失败: no sub.yaml",
       {"store true", "generate"}},
      {"prompt declined",
       [](TunSwitchTest& t) {
         // A cancelled elevation gets a message of its own, without the prefix and detail that the
         // next case shows.
         t.statuses = {ServiceStatus::NotInstalled};
         t.install = std::unexpected(
             "Failed to run elevated installer: elevation request was cancelled (exit 126)");
       },
       "用户取消了权限提升请求",
       {"store true", "generate", "query", "install"}},
      {"install fails",
       [](TunSwitchTest& t) {
         t.statuses = {ServiceStatus::NotInstalled};
         t.install = std::unexpected("Failed to install service with exit code: Some(1)");
       },
       "安装服务失败: Failed to install service with exit code: Some(1)",
       {"store true", "generate", "query", "install"}},
      {"start fails",
       [](TunSwitchTest& t) {
         t.statuses = {ServiceStatus::Stopped};
         t.start = std::unexpected("Failed to start service: x y");
       },
       "启动服务失败: Failed to start service: x y",
       {"store true", "generate", "query", "start"}},
      {"reinstall fails",
       [&](TunSwitchTest& t) {
         // The status is Running by default, so the silent wait is what sets off stop, uninstall
         // and install, with a pause after each of the first two.
         t.waits = {Outcome(std::unexpected(silent))};
         t.install = std::unexpected("Failed to install service with exit code: Some(1)");
       },
       "重装服务失败: Failed to install service with exit code: Some(1)",
       {"store true", "generate", "query", "wait", "stop", "sleep 500", "uninstall", "sleep 500",
        "install"}},
      {"silent after reinstall",
       [&](TunSwitchTest& t) {
         t.waits = {Outcome(std::unexpected(silent)), Outcome(std::unexpected(silent))};
       },
       "服务启动超时: " + silent,
       {"store true", "generate", "query", "wait", "stop", "sleep 500", "uninstall", "sleep 500",
        "install", "wait"}},
      {"core missing",
       [](TunSwitchTest& t) { t.core_missing = true; },
       px::AppError::e1002().reason(),
       {"store true", "generate", "query", "wait"}},
      {"START refused",
       [](TunSwitchTest& t) {
         // The refusal comes after the wait, so the calls match those of a missing core; the
         // message keeps what follows ERR and the bar.
         t.service->start_reply = std::string("ERR|Config file not found: /x");
       },
       "通过服务启动核心失败: Config file not found: /x",
       {"store true", "generate", "query", "wait"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old manager is stopped before SetUp replaces it, and arrange runs last, because the
    // resets here would undo what it sets.
    TearDown();
    calls.clear();
    statuses.clear();
    waits.clear();
    install = {};
    start = {};
    store_fails = generate_fails = core_missing = false;
    service = std::make_shared<ScriptedService>();
    SetUp();
    c.arrange(*this);
    expect_runtime_error(tun.toggle(true), c.error);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(manager->mode(), CoreMode::NotRunning);
    EXPECT_FALSE(tun.status());
  }
}

TEST_F(TunSwitchTest, ACoreThatCannotMakeItsDeviceGoesBackToDirectModeWithTheChoiceOff) {
  tun_up = false;
  expect_runtime_error(tun.toggle(true), "TUN 模式开启失败: 核心未能创建 TUN 设备");
  // Asked until the bound has passed; then the choice is stored off, the
  // runtime configuration made again without TUN, the core brought back as
  // our child and the front end's switch turned off.
  std::vector<std::string> want = {
      "store true", "generate", "query", "wait", "emitter " + controller.base_url(), "watch"};
  // Dividing two durations gives a plain count, here the number of pauses that fit into the bound.
  const auto pauses = kTunReadBackBound / kTunReadBackPause;
  for (int i = 0; i < pauses; ++i) {
    want.push_back("sleep " + std::to_string(kTunReadBackPause.count()));
  }
  want.insert(want.end(), {"store false", "generate", "watch", "event false"});
  EXPECT_EQ(calls, want);
  EXPECT_EQ(service->count("STOP"), 1u);
  EXPECT_EQ(manager->mode(), CoreMode::Sidecar);
  EXPECT_FALSE(tun.status());
}

TEST_F(TunSwitchTest, ACoreThatReportsItsDeviceLateIsWaitedFor) {
  struct Case {
    const char* name;
    std::deque<std::optional<bool>> readings;
    std::optional<bool> then;
    int sleeps;
  };
  const auto bound = static_cast<int>(kTunReadBackBound / kTunReadBackPause);
  const Case cases[] = {
      {"at once", {}, true, 0},
      {"late", {false, std::nullopt, false}, true, 3},
      // A core that cannot be asked is taken at its word.
      {"never asked", {}, std::nullopt, bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is kept between cases, so later ones switch on from a core already in the
    // service. The late case reads false, empty and false, pausing after each, and the fourth
    // reading is true: three pauses.
    tun_readings = c.readings;
    tun_up = c.then;
    calls.clear();
    ASSERT_EQ(tun.toggle(true), true);
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         "sleep " + std::to_string(kTunReadBackPause.count())),
              c.sleeps);
    EXPECT_EQ(calls.back(), "event true");
    EXPECT_FALSE(called("store false"));
    EXPECT_EQ(manager->mode(), CoreMode::Service);
  }
}

TEST_F(TunSwitchTest, OffMovesTheCoreBackToOurOwnChild) {
  switch_on();
  ASSERT_EQ(tun.toggle(false), false);
  // There is no query, stop or uninstall entry: the core is stopped through the service, and the
  // service itself stays installed.
  EXPECT_EQ(calls, (std::vector<std::string>{"store false", "generate", "watch", "event false"}));
  EXPECT_EQ(manager->mode(), CoreMode::Sidecar);
  EXPECT_TRUE(manager->child_pid());
  EXPECT_EQ(controller.count("PATCH", "/configs"), 1u);  // TUN off before STOP
  EXPECT_FALSE(tun.status());
}

TEST_F(TunSwitchTest, OffWithoutAServiceCoreOnlyReloadsByForce) {
  // false is the state reached, not a failure: an expected equals a plain value only when it holds
  // one, so an error would fail here.
  ASSERT_EQ(tun.toggle(false), false);
  EXPECT_EQ(controller.count("PUT", "/configs?force=true"), 1u);
  EXPECT_EQ(manager->mode(), CoreMode::NotRunning);
  EXPECT_TRUE(service->requests.empty());

  controller.reply("PUT /configs", 400, R"({"message":"bad"})");
  auto got = tun.toggle(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), px::ErrorCode::E3003);
  EXPECT_EQ(manager->mode(), CoreMode::NotRunning);
}

TEST_F(TunSwitchTest, OffFailuresLeaveTheModeTheyReached) {
  switch_on();
  service->stop_reply = std::unexpected(std::string("Failed to connect to service: gone"));
  expect_runtime_error(tun.toggle(false),
                       "停止服务模式失败: Failed to stop core via service: Failed to connect to "
                       "service: gone");
  EXPECT_EQ(manager->mode(), CoreMode::Service);

  // Now STOP succeeds but no sidecar can be found, so the service's core is gone and nothing takes
  // its place.
  service->stop_reply = std::string("OK|Stopped");
  sidecar_missing = true;
  auto got = tun.toggle(false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("重启核心失败: ")) << got.error().text();
  EXPECT_EQ(manager->mode(), CoreMode::NotRunning);
}

TEST_F(TunSwitchTest, AnEventThatCannotBeSentDoesNotFailTheSwitch) {
  test_support::LogCapture logs;
  emit_works = false;
  EXPECT_EQ(tun.toggle(true), true);
  EXPECT_TRUE(logs.contains("Failed to emit TUN status changed event: no window took it"));
}

TEST_F(TunSwitchTest, ConcurrentTogglesTakeTurns) {
  std::vector<std::thread> threads;
  // Threads 0 and 2 switch on, 1 and 3 switch off, in whatever order they get their turn.
  for (int i = 0; i < 4; ++i) threads.emplace_back([this, i] { (void)tun.toggle(i % 2 == 0); });
  for (auto& t : threads) t.join();
  // Every switch ran whole: one START per switch on, never two cores.
  std::lock_guard lock(mutex_);
  std::size_t stores = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with("store ")) continue;
    ++stores;
    // Neighbouring entries show that no other toggle came between storing and generating; at()
    // throws if the list ends there.
    EXPECT_EQ(calls.at(i + 1), "generate");
  }
  EXPECT_EQ(stores, 4u);
  EXPECT_EQ(service->count("START|"), 2u);
}

}  // namespace
}  // namespace pexora::system
