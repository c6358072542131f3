// The status emitter watching the stand-in core started through the core
// commands: a killed core is reported and restarted, a stopped one is not.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_handle.h"
#include "commands/core/core_commands.h"
#include "commands/events/event_commands.h"
#include "core/controller_secret.h"
#include "core/locate.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "events/status.h"
#include "px/utils/paths.h"
#include "shell/fake_shell.h"
#include "state/app_state.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/test_core_manager.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace pexora::events {
namespace {

// The binary's core manager runs the stand-in (support/test_core_manager.h).
[[maybe_unused]] const ::testing::Environment* const kCoreEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::TestCoreEnvironment);

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<shell::FakeShell> handle_fake_shell() {
  if (!app::app_handle()) app::set_app_handle(std::make_shared<shell::FakeShell>());
  return std::dynamic_pointer_cast<shell::FakeShell>(app::app_handle());
}

std::string free_port() {
  std::string url = test_support::closed_base_url();
  return url.substr(url.rfind(':') + 1);
}

// The helper service as a script: START and STOP answered at once, STATUS
// saying "Running|" all through the stop's wait, as a service whose core is
// slow to go does.
class SlowToStopService final : public core::ServiceClient {
 public:
  explicit SlowToStopService(std::atomic<bool>& stopped) : stopped_(stopped) {}
  std::expected<std::string, std::string> send_request(std::string_view request) override {
    if (request == "STOP") stopped_ = true;
    return std::string(request == "STATUS" ? "OK|Running|4242" : "OK|");
  }

 private:
  std::atomic<bool>& stopped_;
};

class StatusEmitterCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    handle_fake_shell();
    root_ = test_support::make_temp_dir("status_emitter_core_test");
    fs::create_directories(test_support::standin_core_path().parent_path());
    fs::remove(test_support::standin_core_path());
    fs::create_symlink(PX_STANDIN_CORE, test_support::standin_core_path());
    state_env_.emplace("STANDIN_CORE_STATE_DIR", (root_ / "state").string());
    const fs::path data_dir = *px::app_data_dir();
    for (const char* name : {"runtime.yaml", "sub.yaml"}) fs::remove(data_dir / name);
    config_ = *px::mihomo_dir() / "config.yaml";
    fs::create_directories(config_.parent_path());
    std::ofstream(config_) << "external-controller: '127.0.0.1:" << free_port() << "'\n"
                           << "secret: '" << core::controller_secret() << "'\nmode: rule\n";
    // Follow the controller of the last start, polling often.
    StatusEmitter::instance().configure(EmitterConfig{std::nullopt, std::nullopt, 20});
    events_before_ = handle_fake_shell()->events().size();
  }

  void TearDown() override {
    StatusEmitter::instance().stop();
    (void)commands::stop_core(state_);
    fs::remove(test_support::standin_core_path());
    fs::remove(config_);
    fs::remove_all(root_);
  }

  // coreRunning of the "core-status-change" events since the mark.
  std::vector<bool> status_events(std::size_t from) const {
    std::vector<bool> out;
    auto all = handle_fake_shell()->events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == kCoreStatusChange) out.push_back(all[i].payload["coreRunning"]);
    }
    return out;
  }
  bool wait_status_events(std::size_t from, std::size_t n) {
    return test_support::eventually([&] { return status_events(from).size() >= n; });
  }
  // The emitter's cycles as a running core saw them: its connection reads.
  std::size_t polls() const {
    std::istringstream lines(test_support::read_text(root_ / "state" / "requests.jsonl"));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += line.find(R"("method":"GET","path":"/connections")") != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Its cycles against a core that is gone: each logs its failed health check.
  static std::size_t failed_checks(const test_support::LogCapture& logs) {
    std::size_t n = 0;
    for (const std::string& m : logs.messages()) {
      n += m.starts_with("[Core API] Health check request failed") ? 1 : 0;
    }
    return n;
  }
  bool wait_polls(std::size_t more) {
    const std::size_t target = polls() + more;
    return test_support::eventually([&] { return polls() >= target; });
  }
  static bool wait_failed_checks(const test_support::LogCapture& logs, std::size_t more) {
    const std::size_t target = failed_checks(logs) + more;
    return test_support::eventually([&] { return failed_checks(logs) >= target; });
  }
  void kill_core() {
    auto pid = core::core_manager()->child_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  }

  fs::path root_;
  fs::path config_;
  std::optional<test_support::ScopedEnv> state_env_;
  AppState state_;
  std::size_t events_before_ = 0;
};

TEST_F(StatusEmitterCoreTest, KilledCoreIsReportedAndRestarted) {
  test_support::LogCapture logs;
  // Nobody asks for status events: the start of the core is reason enough.
  ASSERT_FALSE(StatusEmitter::instance().is_running());
  ASSERT_TRUE(commands::start_core(state_));
  EXPECT_TRUE(StatusEmitter::instance().is_running());
  const pid_t first = *core::core_manager()->child_pid();
  const std::size_t started = handle_fake_shell()->events().size();
  ASSERT_TRUE(wait_polls(2));
  EXPECT_EQ(status_events(started), std::vector<bool>{})
      << "cycles while the core answers send nothing";
  const std::size_t mark = handle_fake_shell()->events().size();
  kill_core();
  ASSERT_TRUE(wait_status_events(mark, 2));
  EXPECT_EQ(status_events(mark), (std::vector<bool>{false, true}));
  EXPECT_TRUE(logs.contains("[StatusEmitter] Core auto-restarted successfully"));
  auto second = core::core_manager()->child_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_TRUE(core::core_manager()->is_healthy());
  // Started for the core, the loop ends with the stop of the core.
  ASSERT_TRUE(commands::stop_core(state_));
  EXPECT_FALSE(StatusEmitter::instance().is_running());
}

TEST_F(StatusEmitterCoreTest, PastTheRestartLimitTheCoreIsReportedGoneAndTheNextStartIsAfresh) {
  test_support::LogCapture logs;
  ASSERT_TRUE(commands::start_core(state_));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(commands::restart_core(state_));
  ASSERT_TRUE(wait_polls(1));
  const std::size_t mark = handle_fake_shell()->events().size();
  kill_core();
  ASSERT_TRUE(wait_status_events(mark, 2));
  ASSERT_TRUE(wait_failed_checks(logs, 3));  // later cycles stay silent
  // The crash, then the word that the core is not coming back.
  EXPECT_EQ(status_events(mark), (std::vector<bool>{false, false}));
  EXPECT_TRUE(logs.any_contains("[StatusEmitter] Core auto-restart failed: "));
  EXPECT_FALSE(StatusEmitter::instance().last_core_running());
  EXPECT_EQ(commands::get_core_status()["running"], false) << "what the front end's connect asks";

  const std::size_t before_start = handle_fake_shell()->events().size();
  ASSERT_TRUE(commands::start_core(state_));
  EXPECT_EQ(commands::get_core_status()["running"], true);
  EXPECT_TRUE(core::core_manager()->is_healthy());
  // The start's own news (a round that falls between the core coming up and
  // the command's word may tell it first).
  const std::vector<bool> after = status_events(before_start);
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(std::count(after.begin(), after.end(), false), 0);
}

TEST_F(StatusEmitterCoreTest, AFailedRestartIsNoStopOnPurpose) {
  ASSERT_TRUE(commands::start_core(state_));
  // The loop is away while the core dies and another caller's restart (the
  // network monitor's) fails to bring it back: every core spawned from now
  // on ends at once.
  StatusEmitter::instance().stop();
  std::optional<test_support::ScopedEnv> failing;
  failing.emplace("STANDIN_CORE_EXIT_CODE", "1");
  kill_core();
  auto manager = core::core_manager();
  const fs::path core_path = test_support::standin_core_path();
  ASSERT_FALSE(manager->auto_restart(core_path, config_, kAutoRestartLimit));
  ASSERT_EQ(manager->mode(), core::CoreMode::NotRunning);

  test_support::LogCapture logs;
  const std::size_t mark = handle_fake_shell()->events().size();
  StatusEmitter::instance().start();
  // The loop takes the silence for the crash it is and tries for itself.
  ASSERT_TRUE(wait_status_events(mark, 2));
  EXPECT_EQ(status_events(mark), (std::vector<bool>{false, false}));
  EXPECT_TRUE(logs.any_contains("[StatusEmitter] Core auto-restart failed: "));
  EXPECT_FALSE(logs.any_contains("stopped on purpose"));

  // A later retry brings the core back, and the loop says so.
  failing.reset();
  const std::size_t before_retry = handle_fake_shell()->events().size();
  ASSERT_TRUE(manager->auto_restart(core_path, config_, kAutoRestartLimit));
  ASSERT_TRUE(wait_status_events(before_retry, 1));
  EXPECT_EQ(status_events(before_retry), std::vector<bool>{true});
  EXPECT_TRUE(StatusEmitter::instance().last_core_running());
}

TEST_F(StatusEmitterCoreTest, StopAndRestartByCommandsAreNoCrash) {
  test_support::LogCapture logs;
  ASSERT_TRUE(commands::start_core(state_));
  // Back-to-back cycles, so that some fall inside the stop and the restart.
  StatusEmitter::instance().configure(EmitterConfig{std::nullopt, std::nullopt, 0});
  StatusEmitter::instance().start();
  const std::size_t mark = handle_fake_shell()->events().size();
  ASSERT_TRUE(commands::restart_core(state_));
  ASSERT_TRUE(commands::stop_core(state_));
  // A cycle that straddled the stop has ended once two more have.
  ASSERT_TRUE(wait_failed_checks(logs, 2));
  EXPECT_EQ(status_events(mark), (std::vector<bool>{true, false}));  // the commands' own
  EXPECT_FALSE(logs.any_contains("Core crashed"));
  EXPECT_FALSE(core::core_manager()->child_pid());
}

}  // namespace
}  // namespace pexora::events

namespace pexora::events {
namespace {

TEST_F(StatusEmitterCoreTest, AStopInServiceModeIsNoCrash) {
  // The service's core: its controller answers until the service is told to
  // stop it.
  std::atomic<bool> stopped{false};
  test_support::FakeController controller;
  controller.on("GET /version", [&](const httplib::Request&, httplib::Response& res) {
    if (stopped) {
      res.status = 503;
    } else {
      res.set_content(R"({"version":"v-service"})", "application/json");
    }
  });
  controller.reply("PATCH /configs", 204);
  std::ofstream(config_) << "external-controller: '127.0.0.1:" << controller.port() << "'\n";
  test_support::TestCoreParts::get().use_service(std::make_shared<SlowToStopService>(stopped));
  struct Restore {
    ~Restore() { test_support::TestCoreParts::get().use_service(nullptr); }
  } restore;
  auto manager = core::core_manager();
  ASSERT_TRUE(manager->start_via_service(test_support::standin_core_path(), config_));
  StatusEmitter::instance().start();
  ASSERT_TRUE(
      test_support::eventually([] { return StatusEmitter::instance().last_core_running(); }));

  test_support::LogCapture logs;
  // Three seconds of "Running|" while the controller is silent: many cycles.
  ASSERT_TRUE(manager->stop_via_service());
  // A cycle that straddled the stop, restart attempt included, has ended
  // once two more have.
  auto silent_checks = [&] {
    std::size_t n = 0;
    for (const std::string& m : logs.messages()) {
      n += m.starts_with("Health check returned non-success status") ? 1 : 0;
    }
    return n;
  };
  const std::size_t seen = silent_checks();
  ASSERT_TRUE(test_support::eventually([&] { return silent_checks() >= seen + 2; }));
  EXPECT_FALSE(logs.any_contains("Core crashed"));
  EXPECT_EQ(manager->restart_count(), 0u);
  EXPECT_EQ(manager->mode(), core::CoreMode::NotRunning);
  EXPECT_FALSE(manager->child_pid()) << "a sidecar core came back";
}

}  // namespace
}  // namespace pexora::events
