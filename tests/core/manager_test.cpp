/*
 * Drives the core manager through starts, stops, restarts and reloads against a shell script as
 * the core, a local HTTP server as its controller and an object in memory as the service. The
 * fixture builds the manager on the first call of manager(), so timings must be set before that or
 * after a reset of manager_. The script leaves a file named after its pid, and the controller can
 * wait for that file before it reports a version, so a finished start leaves a known state.
 * Further tests cover service replies, the controller settings in a config file, and the search
 * for the core and its config.
 */
#include "core/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app_handle.h"
#include "core/locate.h"
#include "core/reload.h"
#include "px/utils/base64.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"
#include "shell/fake_shell.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace pexora::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using px::ErrorCode;
using test_support::closed_base_url;
using test_support::FakeController;
using test_support::LogCapture;

bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but has
  // not been waited for still exists, so this turns true only once it has been reaped as well.
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(test_support::read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FakeService final : public ServiceClient {
 public:
  using Responder = std::function<std::expected<std::string, std::string>(std::string_view)>;

  // The request is recorded and the responder copied under the lock, but the responder runs after
  // the lock is released. One that sleeps, as in the automatic restart test, therefore does not
  // block requests() on the test's thread. With no responder set the answer is "OK|", a success
  // without text.
  std::expected<std::string, std::string> send_request(std::string_view request) override {
    Responder r;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(request);
      r = responder_;
    }
    return r ? r(request) : std::expected<std::string, std::string>("OK|");
  }
  void respond(Responder r) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(r);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts in the copy that requests() returns. Taking mutex_ here as well would lock it twice on
  // one thread, which std::mutex does not allow.
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<std::string> requests_;
};

// A fake core: a script that records each start's arguments and pid, writes
// one padded line to stderr, then either lives or exits with a code.
class CoreManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::set_app_handle(std::make_shared<shell::FakeShell>());
    dir_ = test_support::make_temp_dir("core_manager_test");
    // The space in the folder's name shows that the path reaches the core as one argument.
    config_ = dir_ / "conf dir" / "runtime.yaml";
    fs::create_directories(config_.parent_path());
    // The file names the fake controller's port, because a restart and a start through the service
    // take the address from the file and not from an earlier set_api_endpoint.
    write_config("external-controller: '127.0.0.1:" + std::to_string(fake_.port()) + "'\n");
    write_core_script(std::nullopt);
  }
  void TearDown() override {
    manager_.reset();  // kills any child still held
    fs::remove_all(dir_);
  }

  // The stream is a temporary that closes at the end of the statement, so the text has been handed
  // to the file before the caller starts anything that reads it.
  void write_config(const std::string& text) { std::ofstream(config_) << text; }

  // With `exec` the sleep takes over the shell's pid. A signal to the child then ends the sleep
  // itself; without it, killing the shell could leave a sleep running for ten minutes.
  void write_core_script(std::optional<int> exit_code) {
    // A sleep that outlives any test; the manager ends it.
    write_core_script("", exit_code ? "exit " + std::to_string(*exit_code) : "exec sleep 600");
  }
  // before_ready runs before the core counts as up, ending after it.
  void write_core_script(const std::string& before_ready, const std::string& ending) {
    // The order of the script's steps matters. The arguments go to `args`, one a line and
    // overwritten by each start, and the padded line to stderr, before the empty file
    // `ready.<pid>` appears; whoever sees the mark can rely on both. `$$` stands outside the
    // single quotes, so the shell puts its own pid there.
    std::ofstream out(script());
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args").string()
        << "'\n"
        << "printf '   warn text \\r\\n' >&2\n"
        << before_ready << "\n"
        << "touch '" << dir_.string() << "/ready.'$$\n"
        << ending << "\n";
    // The buffered text must be in the file before a start runs it, and a system may refuse to run
    // a file that is still open for writing.
    out.close();
    ::chmod(script().c_str(), 0755);
  }
  fs::path script() const { return dir_ / "mihomo"; }
  // The cores that got as far as their ready mark.
  std::vector<pid_t> spawned_pids() const {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      // What follows the six characters of "ready." is the pid: "ready.4242" gives 4242. Marks
      // stay after their core has ended, so the list tells how many cores came up, not how many
      // live, and its order is that of the directory, which is unspecified.
      if (name.starts_with("ready.")) out.push_back(std::stoi(name.substr(6)));
    }
    return out;
  }
  // The controller answers once the current child has written its marks, so
  // a start returns only after the script did its work.
  void answer_when_core_ready(std::string version = "v-test") {
    answer_when_core_ready(fake_, std::move(version));
  }
  void answer_when_core_ready(FakeController& controller, std::string version = "v-test") {
    // This runs while a start is still waiting for the answer, so child_pid() must reply during a
    // start, and manager_ must already exist, since manager() builds it without a lock. Only the
    // current child's mark counts: one left by an earlier core gives 503, and the start keeps
    // waiting.
    controller.on("GET /version", [this, version](const httplib::Request&, httplib::Response& res) {
      auto pid = manager().child_pid();
      if (pid && fs::exists(dir_ / ("ready." + std::to_string(*pid)))) {
        res.status = 200;
        res.set_content(R"({"version":")" + version + R"("})", "application/json");
      } else {
        res.status = 503;
      }
    });
  }

  // The time limits are copied into the options once, so changing a field later has no effect
  // until manager_ is reset. The clock, the service and the program are lambdas that read the
  // fixture when called; that is why a test can move clock_ while the manager lives.
  CoreManager& manager() {
    if (!manager_) {
      CoreManagerOptions o;
      o.ready_timeout = ready_timeout_;
      o.first_ready_pause = first_ready_pause_;
      o.max_ready_pause = max_ready_pause_;
      o.ready_clock = ready_clock_;
      o.ready_sleep = ready_sleep_;
      o.restart_delay = 0ms;
      o.stop_grace = stop_grace_;
      o.service_stop_wait = service_stop_wait_;
      o.service_poll_interval = 50ms;
      o.clock = [this] { return clock_.load(); };
      o.service = [this] { return service_; };
      o.sidecar_program = [this] { return std::expected<fs::path, px::AppError>(script()); };
      // The stored secret. Tests whose config file has a `secret` of its own expect that one in
      // the request instead.
      o.controller_secret = [] { return std::optional<std::string>("sek"); };
      manager_ = std::make_unique<CoreManager>(std::move(o));
    }
    return *manager_;
  }
  // Points the client at the fake controller, as the start command does.
  CoreManager& aimed_manager() {
    manager().set_api_endpoint(fake_.base_url(), std::nullopt);
    return manager();
  }

  fs::path dir_;
  fs::path config_;
  FakeController fake_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  // The start times' clock moves only when a test moves it.
  std::atomic<std::chrono::steady_clock::time_point> clock_{
      std::chrono::steady_clock::time_point{} + 1000s};
  // Only ends a start that hangs; tests of the time-out set their own.
  std::chrono::milliseconds ready_timeout_ = 60s;
  std::chrono::milliseconds first_ready_pause_ = 20ms;
  std::chrono::milliseconds max_ready_pause_ = 40ms;
  std::function<std::chrono::steady_clock::time_point()> ready_clock_;
  std::function<void(std::chrono::steady_clock::duration)> ready_sleep_;
  std::chrono::milliseconds service_stop_wait_ = 300ms;
  // Far beyond any core of these tests that ends on SIGTERM.
  std::chrono::milliseconds stop_grace_ = std::chrono::minutes(10);
  // Declared last and so destroyed first: its options hold lambdas that read the members above.
  std::unique_ptr<CoreManager> manager_;
};

TEST_F(CoreManagerTest, FreshManagerIsStoppedAndAimsAtTheDefaultPort) {
  // The text is compared and not the parsed value, so the order of the keys is fixed too. Missing
  // values are written as null rather than left out.
  EXPECT_EQ(to_json(manager().status()).dump(),
            R"({"running":false,"mode":"NotRunning","version":null,"uptime":null,)"
            R"("service_mode":false})");
  api::CoreApiClient client = manager().api_client();
  EXPECT_EQ(client.base_url, "http://127.0.0.1:9090");
  EXPECT_FALSE(client.secret);
  EXPECT_FALSE(manager().is_healthy());
}

TEST_F(CoreManagerTest, StopWhenNotRunningDoesNothing) {
  LogCapture logs;
  EXPECT_TRUE(manager().stop());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
}

TEST_F(CoreManagerTest, SidecarStartRunsTheCoreAndStopKillsIt) {
  answer_when_core_ready("v1.2.3");
  LogCapture logs;
  // The program run is the one sidecar_program returns, here script(). The path passed in does not
  // decide it, which is why a name that is not the script's works.
  ASSERT_TRUE(aimed_manager().start_process("/ignored/mihomo", config_));
  EXPECT_EQ(manager().mode(), CoreMode::Sidecar);
  auto pid = manager().child_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(spawned_pids(), std::vector<pid_t>{*pid});
  // `-d` gets the config's folder and `-f` the file. The script writes one argument a line, so
  // "conf dir" split at its space would give more than four lines.
  EXPECT_EQ(lines_of(dir_ / "args"), (std::vector<std::string>{"-d", config_.parent_path().string(),
                                                               "-f", config_.string()}));
  EXPECT_TRUE(logs.contains("Core mode set to Sidecar"));
  EXPECT_TRUE(logs.any_contains("Mihomo core ready after "));

  // Whole seconds since the start.
  clock_ = clock_.load() + 2500ms;
  // The fraction is dropped: 2500 ms on the fixture's clock read as an uptime of 2.
  CoreStatus status = manager().status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.version, "v1.2.3");
  EXPECT_EQ(status.uptime, 2u);
  EXPECT_FALSE(status.service_mode);
  EXPECT_TRUE(manager().is_healthy());

  // `running` and the uptime rest on the child process, the version and the health on the
  // controller. A controller that answers 503 thus takes away the last two and leaves the first
  // two as they were.
  fake_.reply("GET /version", 503);
  status = manager().status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(status.uptime, 2u);
  EXPECT_FALSE(manager().is_healthy());

  ASSERT_TRUE(manager().stop());
  // Needs no polling: stop() returns after the child has been reaped, so the pid is already gone
  // here.
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_EQ(manager().child_pid(), std::nullopt);
  EXPECT_EQ(to_json(manager().status()), to_json(CoreStatus{}));
  EXPECT_TRUE(logs.contains("Stopping Mihomo core (mode: Sidecar)..."));
  EXPECT_TRUE(logs.contains("Sidecar killed (PID: " + std::to_string(*pid) + ")"));
  EXPECT_TRUE(logs.contains("Mihomo core stopped"));
}

TEST_F(CoreManagerTest, OurChildThatDiedReadsAsStoppedAndTheNextStartReplacesIt) {
  answer_when_core_ready();
  ASSERT_TRUE(aimed_manager().start_process(script(), config_));
  const pid_t pid = *manager().child_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The child is killed behind the manager's back, and its end takes a moment to show, so the
  // status is asked repeatedly.
  ASSERT_TRUE(test_support::eventually([&] { return !manager().status().running; }));
  EXPECT_EQ(to_json(manager().status()), to_json(CoreStatus{}));
  // Only a start or a stop changes the mode; the automatic restart's limit
  // and the stop's mark are the manager's business, not the status's.
  EXPECT_EQ(manager().mode(), CoreMode::Sidecar);
  EXPECT_FALSE(manager().stopped_on_purpose());
  ASSERT_TRUE(manager().start_process(script(), config_));
  EXPECT_TRUE(manager().status().running);
  EXPECT_NE(*manager().child_pid(), pid);
}

TEST_F(CoreManagerTest, AStopsMarkLastsUntilTheNextStartHasEnded) {
  // The core of the restart below waits for a go before it counts as up.
  const fs::path go = dir_ / "go";
  // The core loops until `go` exists. The first start finds the file and passes at once. Removing
  // it before the restart holds the second core in the loop, which keeps the state between two
  // cores open for as long as the checks need.
  write_core_script("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done", "exec sleep 600");
  fs::remove(go);
  std::ofstream(go).close();
  answer_when_core_ready();
  ASSERT_TRUE(aimed_manager().start_process(script(), config_));
  EXPECT_FALSE(manager().stopped_on_purpose());
  fs::remove(go);
  auto restarted =
      std::async(std::launch::async, [&] { return manager().restart(script(), config_); });
  // The old core is gone and the new one not up yet: a silence that is no
  // crash.
  ASSERT_TRUE(test_support::eventually([&] {
    // One mark and a child with another pid can hold only in the gap. Before the swap the child is
    // the one with the mark, and once the new core is ready there are two marks.
    return spawned_pids().size() == 1 && manager().child_pid() &&
           *manager().child_pid() != spawned_pids().front();
  }));
  EXPECT_TRUE(manager().stopped_on_purpose());
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
  std::ofstream(go).close();
  ASSERT_TRUE(restarted.get());
  EXPECT_FALSE(manager().stopped_on_purpose());

  // A start that fails ends the mark as well: the core is still wanted.
  write_core_script("exit 1", "");
  // This script exits before it leaves a mark, so the controller answers 503 for it and the start
  // can end only in failure.
  auto failed = manager().restart(script(), config_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
  EXPECT_FALSE(manager().stopped_on_purpose());
}

TEST_F(CoreManagerTest, StopLetsTheCoreCleanUpAndKillsOnlyOneThatStays) {
  const std::string cleaned = "touch '" + dir_.string() + "/cleaned.'$$";
  struct Case {
    const char* name;
    std::string before_ready;
    std::string ending;
    std::chrono::milliseconds grace;
    bool cleans_up;
  };
  // In the first script `$$` is filled in when the trap is set, but `\$!` only when it runs,
  // because the sleep whose pid it names starts later. The shell sits in `wait`, which a signal
  // interrupts; with a sleep in the foreground the trap would run only after that sleep. In the
  // second, an ignored signal stays ignored across `exec`, so the sleep ignores SIGTERM too and
  // must be killed after 200 ms.
  const Case cases[] = {
      // The grace is far beyond the test: the stop ends when the core does.
      {"ends on SIGTERM", "trap \"" + cleaned + "; kill \\$!; exit 0\" TERM", "sleep 600 & wait",
       std::chrono::minutes(10), true},
      {"ignores SIGTERM", "trap '' TERM", "exec sleep 600", 200ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The grace is read when the manager is built, so each case needs a new one.
    manager_.reset();
    stop_grace_ = c.grace;
    write_core_script(c.before_ready, c.ending);
    answer_when_core_ready();
    ASSERT_TRUE(aimed_manager().start_process(script(), config_));
    const pid_t pid = *manager().child_pid();
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager().stop());
    // Five minutes lie well below the first case's grace of ten. Passing shows that the stop ended
    // when the core did and did not sit out the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(manager().child_pid(), std::nullopt);
    EXPECT_EQ(fs::exists(dir_ / ("cleaned." + std::to_string(pid))), c.cleans_up);
    // This line is logged only when the grace ran out, so it must be absent for the core that
    // cleaned up.
    EXPECT_EQ(logs.any_contains("did not exit within"), !c.cleans_up);
    EXPECT_TRUE(logs.contains("Sidecar killed (PID: " + std::to_string(pid) + ")"));
    EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
  }
}

TEST_F(CoreManagerTest, RestartLooksForTheControllerWhereTheFileNamesIt) {
  answer_when_core_ready();
  ASSERT_TRUE(aimed_manager().start_process(script(), config_));
  // The file now names another controller port; the old port answers no more.
  FakeController moved;
  answer_when_core_ready(moved);
  // A restart that still asked the old address would get 503 until its time-out, so success means
  // that the new port was taken from the file.
  fake_.reply("GET /version", 503);
  write_config("external-controller: '127.0.0.1:" + std::to_string(moved.port()) +
               "'\nsecret: file-secret\n");
  ASSERT_TRUE(manager().restart(script(), config_));
  EXPECT_EQ(manager().api_client().base_url, moved.base_url());
  EXPECT_EQ(manager().config_path(), config_);
  // The new core's controller asks for the file's secret, not the stored one.
  EXPECT_EQ(moved.requests().back().authorization, "Bearer file-secret");
  EXPECT_EQ(manager().mode(), CoreMode::Sidecar);

  // The emitters' automatic restart goes the same way.
  answer_when_core_ready();
  // The two controllers change places: now only fake_ reports a ready core, so the automatic
  // restart must read the file again too.
  moved.reply("GET /version", 503);
  write_config("external-controller: '127.0.0.1:" + std::to_string(fake_.port()) + "'\n");
  ASSERT_TRUE(manager().auto_restart(script(), config_, 3));
  EXPECT_EQ(manager().api_client().base_url, fake_.base_url());
}

TEST_F(CoreManagerTest, CoreOutputIsLoggedTrimmed) {
  answer_when_core_ready();
  LogCapture logs;
  ASSERT_TRUE(aimed_manager().start_process(script(), config_));
  // The output may reach the log after the start has returned, hence the wait. The script's padded
  // line with its "\r\n" arrives as "warn text" behind the stream's name.
  EXPECT_TRUE(test_support::eventually([&] { return logs.contains("[stderr] warn text"); }));
  bool found = false;
  // contains() was asked about the text alone, so the level is checked here.
  for (const auto& r : logs.records()) {
    if (r.message == "[stderr] warn text") found = r.level == "WARN";
  }
  EXPECT_TRUE(found);
}

TEST_F(CoreManagerTest, StartWhileRunningReplacesTheChild) {
  answer_when_core_ready();
  ASSERT_TRUE(aimed_manager().start_process(script(), config_));
  pid_t first = *manager().child_pid();
  ASSERT_TRUE(manager().start_process(script(), config_));
  pid_t second = *manager().child_pid();
  EXPECT_NE(first, second);
  // The second start must end the first child itself; two cores would compete for the same
  // controller port.
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(manager().mode(), CoreMode::Sidecar);
}

TEST_F(CoreManagerTest, ConcurrentStartsLeaveExactlyOneCore) {
  answer_when_core_ready();
  // Builds the manager before the threads exist. manager() creates it on first use without a lock,
  // so ten first calls at once would race.
  aimed_manager();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] { ok += manager().start_process(script(), config_) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  auto pids = spawned_pids();
  // Ten marks mean that each start brought a core of its own to readiness. With one pid still
  // alive, the nine others were ended by the starts that followed them.
  ASSERT_EQ(pids.size(), 10u);
  int alive = 0;
  for (pid_t p : pids) alive += process_gone(p) ? 0 : 1;
  EXPECT_EQ(alive, 1);
  EXPECT_FALSE(process_gone(*manager().child_pid()));
}

TEST_F(CoreManagerTest, MissingConfigFailsBeforeSpawning) {
  LogCapture logs;
  auto result = aimed_manager().start_process(script(), dir_ / "absent.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::E5003);
  EXPECT_EQ(result.error().text(), (dir_ / "absent.yaml").string());
  EXPECT_TRUE(logs.contains("Config file not found: " + (dir_ / "absent.yaml").string()));
  // Neither a mark nor an `args` file: the script did not run at all, so the check of the config
  // comes before the spawn.
  EXPECT_TRUE(spawned_pids().empty());
  EXPECT_FALSE(fs::exists(dir_ / "args"));
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
}

TEST_F(CoreManagerTest, CoreThatExitsEarlyFailsWithItsExitCode) {
  write_core_script(1);
  // Nothing answers at this address, so before the limit of 60 s only the child's exit can end the
  // wait.
  manager().set_api_endpoint(closed_base_url(), std::nullopt);
  LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  auto result = manager().start_process(script(), config_);
  ASSERT_FALSE(result);
  // The exit ends the wait, not the readiness limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, ready_timeout_);
  EXPECT_EQ(result.error().code(), ErrorCode::E3001);
  // The exit code travels in the error, and the log shows the same value again in hexadecimal with
  // eight digits.
  EXPECT_EQ(result.error().exit_code(), 1);
  EXPECT_TRUE(logs.any_contains("(exit_code=1, hex=0x00000001)"));
  EXPECT_TRUE(logs.contains("Core mode reset to NotRunning"));
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
  EXPECT_EQ(manager().child_pid(), std::nullopt);
}

TEST_F(CoreManagerTest, SilentControllerTimesOutAndTheChildIsKilled) {
  // Must come before the first use of manager(), which copies the limit.
  ready_timeout_ = 500ms;
  manager().set_api_endpoint(closed_base_url(), std::nullopt);
  LogCapture logs;
  auto result = manager().start_process(script(), config_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::E3002);
  // The child is known by the spawn's line, not by its ready mark: on a slow
  // machine the time-out may end it before its script gets that far.
  const std::string spawned = "Mihomo sidecar spawned with PID: ";
  std::vector<pid_t> pids;
  for (const std::string& m : logs.messages()) {
    if (m.starts_with(spawned)) pids.push_back(std::stoi(m.substr(spawned.size())));
  }
  ASSERT_EQ(pids.size(), 1u);
  // A failed start leaves no process behind: by the time the error is returned the child has been
  // killed and reaped, and the mode and the pid are cleared.
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_TRUE(logs.contains("Killed failed sidecar (PID: " + std::to_string(pids[0]) + ")"));
  EXPECT_TRUE(logs.any_contains("Mihomo core failed to start after "));
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
  EXPECT_EQ(manager().child_pid(), std::nullopt);
}

TEST_F(CoreManagerTest, ReadinessPausesDoubleFromTheFirstToTheCap) {
  // The production schedule, on a clock that only the pauses move.
  first_ready_pause_ = 100ms;
  max_ready_pause_ = 2s;
  const auto origin = std::chrono::steady_clock::time_point{} + 1h;
  // Atomic, because the pauses move it on the test's thread while the controller's handler reads
  // it on another. `pauses` needs no guard, as only the sleep function and the test touch it.
  std::atomic<std::chrono::steady_clock::time_point> now{origin};
  std::vector<std::chrono::milliseconds> pauses;
  ready_clock_ = [&] { return now.load(); };
  ready_sleep_ = [&](std::chrono::steady_clock::duration d) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    now = now.load() + d;
  };
  std::optional<std::chrono::milliseconds> up_after;
  fake_.on("GET /version", [&](const httplib::Request&, httplib::Response& res) {
    // The controller comes up at a moment on the same made-up clock, so no real time passes and
    // the number of attempts is exact.
    if (up_after && now.load() - origin >= *up_after) {
      res.set_content(R"({"version":"v-late"})", "application/json");
    } else {
      res.status = 503;
    }
  });
  using V = std::vector<std::chrono::milliseconds>;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> up_after;
    V pauses;
    std::string last_line;
  };
  // Attempts fall at 0, 100, 300, 700, 1500 and 3100 ms. A core up at 2500 is found by the sixth,
  // hence 3.10s. Without an answer, attempts go on every 2 s from 3100 to 13100, the eleventh. A
  // full pause would end at 15100, past the limit of 15000, so it is cut to 1900.
  const Case cases[] = {
      // The last pause ends at the time-out, which is then reported.
      {"never answers", std::nullopt,
       V{100ms, 200ms, 400ms, 800ms, 1600ms, 2s, 2s, 2s, 2s, 2s, 1900ms},
       "Mihomo core failed to start after 11 attempts (15.0s)"},
      {"up after 2.5 s", 2500ms, V{100ms, 200ms, 400ms, 800ms, 1600ms},
       "Mihomo core ready after 6 attempts (3.10s), version: v-late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    now = origin;
    pauses.clear();
    up_after = c.up_after;
    LogCapture logs;
    (void)aimed_manager().wait_ready(15s);
    EXPECT_EQ(pauses, c.pauses);
    const std::vector<std::string> lines = logs.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    // Every failed attempt says so, with the pause that follows it.
    std::vector<std::string> retries;
    for (const std::string& m : lines) {
      // The pause stands after the last ", ". The search goes from the end because the error text
      // before it may hold commas too; the 2 skips the comma and the space.
      if (m.starts_with("Health check attempt ")) retries.push_back(m.substr(m.rfind(", ") + 2));
    }
    ASSERT_EQ(retries.size(), c.pauses.size());
    EXPECT_EQ(retries[0], "retrying in 100ms");
    EXPECT_EQ(retries[1], "retrying in 200ms");
    EXPECT_EQ(retries[4], "retrying in 1.60s");
    // The second case has only five pauses, so there is no sixth line to look at.
    if (retries.size() > 5) {
      EXPECT_EQ(retries[5], "retrying in 2.00s");
    }
  }
}

TEST_F(CoreManagerTest, ReadinessPausesEndAtTheTimeout) {
  // Ten minutes is far beyond the limit of 300 ms. A pause that was not cut to the time left would
  // hang the test here.
  first_ready_pause_ = max_ready_pause_ = std::chrono::minutes(10);
  ready_timeout_ = 300ms;
  struct Case {
    const char* name;
    // Whether the wait belongs to a child just started or to a plain wait_ready. Both must cut the
    // pause and give the same error code.
    bool as_child;
  };
  for (const Case c : {Case{"wait_ready", false}, Case{"start_process", true}}) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    manager().set_api_endpoint(closed_base_url(), std::nullopt);
    auto result = c.as_child ? manager().start_process(script(), config_)
                             : manager().wait_ready(ready_timeout_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::E3002);
  }
}

TEST_F(CoreManagerTest, WaitReadyWithZeroTimeoutMakesNoAttempt) {
  fake_.answer_version();
  LogCapture logs;
  // The controller would answer, but the time is up before the first request, so no attempt is
  // made and the result is still the time-out error.
  auto result = aimed_manager().wait_ready(0ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::E3002);
  EXPECT_TRUE(logs.any_contains("Mihomo core failed to start after 0 attempts"));
  EXPECT_EQ(fake_.count("GET", "/version"), 0u);
}

TEST_F(CoreManagerTest, WaitReadyFollowsAnEndpointChangeBetweenAttempts) {
  manager().set_api_endpoint(closed_base_url(), std::nullopt);
  fake_.answer_version();
  LogCapture logs;
  // Waiting for the first failure makes sure that attempt 1 went to the closed address. The wait
  // can then succeed only if it fetches the client anew for each attempt. The log capture is made
  // before the thread, so the line cannot be missed.
  std::thread repoint([&] {
    EXPECT_TRUE(test_support::eventually(
        [&] { return logs.any_contains("Health check attempt 1 failed: "); }));
    manager().set_api_endpoint(fake_.base_url(), std::nullopt);
  });
  auto result = manager().wait_ready(ready_timeout_);
  repoint.join();
  EXPECT_TRUE(result);
}

TEST_F(CoreManagerTest, AutoRestartStopsAtTheLimitCountingEveryRestart) {
  answer_when_core_ready();
  ASSERT_TRUE(aimed_manager().start_process(script(), config_));
  ASSERT_TRUE(manager().restart(script(), config_));  // the user's
  // The user's restart has already counted as 1, so these two bring the count to 3 and use up the
  // limit. The first start is not a restart and does not count.
  EXPECT_TRUE(manager().auto_restart(script(), config_, 3));
  EXPECT_TRUE(manager().auto_restart(script(), config_, 3));
  EXPECT_EQ(manager().restart_count(), 3u);
  pid_t running = *manager().child_pid();
  // A refusal changes nothing: the same core keeps running and the count stays at 3, however often
  // it is asked. The error shares its code with a core that exited, but carries no exit code.
  for (int i = 0; i < 2; ++i) {
    auto refused = manager().auto_restart(script(), config_, 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::E3001);
    EXPECT_EQ(refused.error().exit_code(), std::nullopt);
  }
  EXPECT_EQ(*manager().child_pid(), running);
  EXPECT_EQ(manager().restart_count(), 3u);
  // One start and three restarts; the refused calls spawned nothing. With a limit of 0 even the
  // first automatic restart is turned down.
  EXPECT_EQ(spawned_pids().size(), 4u);
  EXPECT_FALSE(manager().auto_restart(script(), config_, 0));
}

TEST_F(CoreManagerTest, ApiClientCopiesKeepTheirEndpoint) {
  // A copy taken earlier stays on its old address, so a request under way is not moved to another
  // core by a change of endpoint. The new address loses its trailing slash.
  api::CoreApiClient before = manager().api_client();
  manager().set_api_endpoint("http://127.0.0.1:9555/", std::string("x"));
  EXPECT_EQ(before.base_url, "http://127.0.0.1:9090");
  api::CoreApiClient after = manager().api_client();
  EXPECT_EQ(after.base_url, "http://127.0.0.1:9555");
  EXPECT_EQ(after.secret, "x");
  EXPECT_NE(before.client, after.client);
}

TEST_F(CoreManagerTest, ServiceStartUsesTheConfiguredPortAndTheSecret) {
  fake_.answer_version("svc");
  write_config("external-controller: '127.0.0.1:" + std::to_string(fake_.port()) +
               "'\nsecret: 'svc-secret'\n");
  LogCapture logs;
  // The manager was not aimed at the fake controller, so the port can come only from the config
  // file.
  ASSERT_TRUE(manager().start_via_service(script(), config_));
  // The config comes first and the core second. Both are in base64, whose alphabet has no "|", so
  // a path holding that sign cannot break the fields apart.
  EXPECT_EQ(service_->requests(),
            std::vector<std::string>{"START|" + px::base64_encode(config_.string()) + "|" +
                                     px::base64_encode(script().string())});
  EXPECT_EQ(manager().api_client().base_url, fake_.base_url());
  EXPECT_EQ(manager().config_path(), config_);
  EXPECT_TRUE(logs.contains("Service mode: using controller port " + std::to_string(fake_.port())));
  CoreStatus status = manager().status();
  EXPECT_EQ(to_json(status)["mode"], "Service");
  EXPECT_TRUE(status.service_mode);
  EXPECT_EQ(status.version, "svc");
  EXPECT_EQ(fake_.requests().back().authorization, "Bearer svc-secret");
  // The service owns this core, so there is no child of ours to report.
  EXPECT_FALSE(manager().child_pid());
}

TEST_F(CoreManagerTest, ServiceStartWithoutControllerKeyAimsAtTheDefaultPort) {
  write_config("mixed-port: 7890\n");
  ready_timeout_ = 200ms;
  auto result = manager().start_via_service(script(), config_);
  EXPECT_EQ(manager().api_client().base_url, "http://127.0.0.1:9090");
  // Whether something listens on 9090 depends on the machine that runs the test, so both outcomes
  // are allowed. The address is checked in either case.
  if (!result) {
    // Nothing answered on 9090 within the wait: the service is told to stop.
    EXPECT_EQ(result.error().code(), ErrorCode::E3002);
    EXPECT_EQ(service_->count_prefix("STOP"), 1u);
  }
}

TEST_F(CoreManagerTest, ServiceStartFailures) {
  struct Case {
    const char* name;
    fs::path executable;
    fs::path config;
    FakeService::Responder responder;
    ErrorCode code;
    std::string text;
  };
  // The first two rows leave the service at its default "OK|", so their errors come from the
  // manager's own checks of the files. The other two come from the service: one refuses, the other
  // cannot be reached, and both end in the same code.
  const Case cases[] = {
      {"missing config", script(), dir_ / "none.yaml", nullptr, ErrorCode::E5003,
       (dir_ / "none.yaml").string()},
      {"missing core", dir_ / "nocore", config_, nullptr, ErrorCode::E3003,
       "Mihomo binary not found: " + (dir_ / "nocore").string()},
      {"refused", script(), config_,
       [](std::string_view) { return std::expected<std::string, std::string>("ERR|denied"); },
       ErrorCode::E1001, "denied"},
      {"unreachable", script(), config_,
       [](std::string_view) {
         return std::expected<std::string, std::string>(
             std::unexpected(std::string(kServiceUnavailableText)));
       },
       ErrorCode::E1001, std::string(kServiceUnavailableText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->respond(c.responder);
    auto result = manager().start_via_service(c.executable, c.config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    // This error wraps another one, and the service's text is found in that source; the other
    // codes carry their text themselves.
    if (c.code == ErrorCode::E1001) {
      EXPECT_EQ(result.error().source()->display(), c.text);
    } else {
      EXPECT_EQ(result.error().text(), c.text);
    }
    EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
  }
  // No core came up in these cases, so there was nothing to tell the service to stop.
  EXPECT_EQ(service_->count_prefix("STOP"), 0u);
}

TEST_F(CoreManagerTest, ServiceStopInSidecarModeDoesNothing) {
  answer_when_core_ready();
  ASSERT_TRUE(aimed_manager().start_process(script(), config_));
  // Counts as a success, yet sends nothing and leaves our own child running: a stop meant for the
  // service does not touch a core in another mode.
  EXPECT_TRUE(manager().stop_via_service());
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(manager().mode(), CoreMode::Sidecar);
}

class ServiceModeTest : public CoreManagerTest {
 protected:
  // The base goes first because it makes the config file and the script. The version answer must
  // be in place before the start, which waits for it, and the PATCH answer serves the TUN
  // switch-off of the later stops.
  void SetUp() override {
    CoreManagerTest::SetUp();
    fake_.answer_version();
    fake_.reply("PATCH /configs", 204);
    ASSERT_TRUE(manager().start_via_service(script(), config_));
  }
};

TEST_F(ServiceModeTest, StopConfirmedAtOnce) {
  service_->respond(
      [](std::string_view) { return std::expected<std::string, std::string>("OK|Stopped"); });
  LogCapture logs;
  ASSERT_TRUE(manager().stop_via_service());
  // "OK|Stopped" in answer to the first STATUS ends the polling at once.
  EXPECT_EQ(service_->count_prefix("STATUS"), 1u);
  EXPECT_TRUE(logs.contains("Core stopped confirmed via IPC"));
  EXPECT_EQ(to_json(manager().status()), to_json(CoreStatus{}));
  auto seen = fake_.requests();
  // The PATCH is also the last request seen, so the status call just above did not ask the
  // controller of a stopped core for its version.
  ASSERT_EQ(fake_.count("PATCH", "/configs"), 1u);
  EXPECT_EQ(seen.back().body, R"({"tun":{"enable":false}})");
}

TEST_F(ServiceModeTest, StopPollsUntilTheWaitEndsThenResetsAnyway) {
  // A wait of twenty poll intervals, so that the first few polls fit in it
  // however slow the machine is.
  manager_.reset();
  service_stop_wait_ = 1000ms;
  ASSERT_TRUE(manager().start_via_service(script(), config_));
  service_->respond([](std::string_view r) {
    // Accepts the STOP but keeps reporting a running core, so the polling can end only when the
    // wait runs out.
    return std::expected<std::string, std::string>(r == "STATUS" ? "OK|Running|4242" : "OK|");
  });
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager().stop_via_service());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, service_stop_wait_);
  std::size_t polls = service_->count_prefix("STATUS");
  // A wait of 1000 ms holds twenty intervals of 50 ms; with a poll at the very start that makes 21
  // at most. Slow machines may fit fewer, so only four are asked for.
  EXPECT_GE(polls, 4u);
  EXPECT_LE(polls, 21u);  // one a poll interval at most
  // Once the service has accepted the STOP the mode is reset, even though its last status still
  // said "Running".
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
}

TEST_F(ServiceModeTest, FailedStopKeepsTheMode) {
  service_->respond(
      [](std::string_view) { return std::expected<std::string, std::string>("ERR|busy"); });
  // A refused STOP is another matter than one that is slow to take effect: the core is taken to be
  // still running, so the mode stays Service and a later stop can try again.
  auto result = manager().stop_via_service();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::E3003);
  EXPECT_EQ(result.error().text(), "Failed to stop core via service: busy");
  EXPECT_EQ(manager().mode(), CoreMode::Service);
}

TEST_F(ServiceModeTest, RestartStaysInServiceMode) {
  ASSERT_TRUE(manager().restart(script(), config_));
  EXPECT_EQ(manager().mode(), CoreMode::Service);
  // One START came from SetUp and one from the restart.
  EXPECT_EQ(service_->count_prefix("START|"), 2u);
  EXPECT_EQ(service_->count_prefix("STOP"), 1u);
  EXPECT_TRUE(spawned_pids().empty());
}

TEST_F(ServiceModeTest, PlainStopSendsStopAndIgnoresItsFailure) {
  service_->respond([](std::string_view) {
    return std::expected<std::string, std::string>(std::unexpected(std::string("pipe gone")));
  });
  LogCapture logs;
  // Unlike stop_via_service, a plain stop only logs that the service could not be told, and ends
  // in NotRunning all the same.
  ASSERT_TRUE(manager().stop());
  EXPECT_TRUE(logs.contains("Failed to stop core via service: pipe gone"));
  EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
}

TEST_F(ServiceModeTest, AStopHoldsNoLockAcrossTheControllerRequest) {
  // The TUN switch-off's PATCH stalls; the controller client can still be
  // repointed meanwhile.
  std::atomic<bool> patched{false};
  std::atomic<bool> release{false};
  fake_.on("PATCH /configs", [&](const httplib::Request&, httplib::Response& res) {
    patched = true;
    // Gives up after 3000 turns of 10 ms, about 30 s, so a failing test still ends.
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.status = 204;
  });
  auto stopping = std::async(std::launch::async, [&] { return manager().stop_via_service(); });
  // The endpoint may be changed only once the PATCH is under way; earlier the call could slip in
  // before the stop and prove nothing.
  ASSERT_TRUE(test_support::eventually([&] { return patched.load(); }));
  auto repointed = std::async(std::launch::async, [&] {
    manager().set_api_endpoint("http://127.0.0.1:9555", std::nullopt);
  });
  // Far below the PATCH's own 10 s limit, which would end a held lock too.
  EXPECT_EQ(repointed.wait_for(5s), std::future_status::ready) << "waited for the PATCH";
  // The check above is an EXPECT so that this line is reached even when it fails. Otherwise the
  // handler would go on stalling while the futures' destructors wait for their threads.
  release = true;
  repointed.wait();
  EXPECT_TRUE(stopping.get());
  EXPECT_EQ(manager().api_client().base_url, "http://127.0.0.1:9555");
}

TEST_F(ServiceModeTest, HealthChecksHoldNoLockAcrossTheirRequest) {
  // The controller holds its answer until the client has been repointed: a
  // check that held the client's lock across its request would keep the
  // repointing waiting until the request timed out, and never hear the
  // answer.
  struct Case {
    const char* name;
    std::function<bool(CoreManager&)> heard_the_answer;
  };
  const Case cases[] = {
      {"status", [](CoreManager& m) { return m.status().version == "held"; }},
      {"is_healthy", [](CoreManager& m) { return m.is_healthy(); }},
      {"wait_ready",
       [](CoreManager& m) {
         LogCapture logs;
         // Success alone would not do: a later attempt could have reached the new address. A
         // single attempt shows that the held answer itself was heard.
         return m.wait_ready(60s) && logs.any_contains("ready after 1 attempts");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController holding;
    std::atomic<bool> asked{false};
    std::atomic<bool> repointed{false};
    holding.on("GET /version", [&](const httplib::Request&, httplib::Response& res) {
      asked = true;
      (void)test_support::eventually([&] { return repointed.load(); });
      res.set_content(R"({"version":"held"})", "application/json");
    });
    manager().set_api_endpoint(holding.base_url(), std::nullopt);
    auto checking = std::async(std::launch::async, [&] { return c.heard_the_answer(manager()); });
    ASSERT_TRUE(test_support::eventually([&] { return asked.load(); }));
    manager().set_api_endpoint(fake_.base_url(), std::nullopt);
    // Set only after set_api_endpoint has returned. If the check held the lock, that call would
    // block, the flag would stay false and the answer would come too late.
    repointed = true;
    EXPECT_TRUE(checking.get());
    // The check must not put back the client it had been using.
    EXPECT_EQ(manager().api_client().base_url, fake_.base_url());
  }
}

TEST_F(ServiceModeTest, AnAutomaticRestartThatWaitedForAStopDoesNothing) {
  // The service's STATUS still says "Running|" all through the stop's wait,
  // or its STOP takes a while: an automatic restart asked for meanwhile (the
  // status emitter took the silence for a crash) waits for the stop, then
  // must not bring the core back as our child nor spend the restart limit.
  struct Case {
    const char* name;
    bool via_service;  // the TUN switch-off, else the plain stop
  };
  for (const Case c : {Case{"stop_via_service", true}, Case{"stop", false}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new manager, with a restart count of 0 and no mark from the case
    // before.
    manager_.reset();
    service_stop_wait_ = 1000ms;
    service_->respond(nullptr);
    ASSERT_TRUE(manager().start_via_service(script(), config_));
    std::atomic<bool> stopping{false};
    // Each way is kept busy long enough for the restart to arrive in the middle. stop_via_service
    // polls a service that says "Running" for the whole second, while the plain stop is held for
    // 500 ms inside its STOP.
    service_->respond([&](std::string_view r) {
      if (r == "STOP") {
        stopping = true;
        if (!c.via_service) std::this_thread::sleep_for(500ms);
        return std::expected<std::string, std::string>("OK|");
      }
      if (r == "STATUS") stopping = true;
      return std::expected<std::string, std::string>(r == "STATUS" ? "OK|Running|4242" : "OK|");
    });
    // The service's list still holds the requests of the earlier case, so the number is taken here
    // and compared later.
    const std::size_t starts = service_->count_prefix("START|");
    auto stopped = std::async(std::launch::async, [&] {
      return c.via_service ? manager().stop_via_service() : manager().stop();
    });
    ASSERT_TRUE(test_support::eventually([&] { return stopping.load(); }));
    EXPECT_TRUE(manager().stopped_on_purpose());
    // Returns only when the stop is over, and then refuses. Since the limit is also 3 in the
    // refusals for too many restarts, the code E3003 and the text tell the two reasons apart.
    auto restarted = manager().auto_restart(script(), config_, 3);
    ASSERT_TRUE(stopped.get());
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().code(), ErrorCode::E3003);
    EXPECT_EQ(restarted.error().text(), kStoppedOnPurposeText);
    EXPECT_EQ(manager().restart_count(), 0u);
    EXPECT_EQ(manager().mode(), CoreMode::NotRunning);
    EXPECT_EQ(service_->count_prefix("START|"), starts);
    EXPECT_TRUE(spawned_pids().empty());
    // A later start clears the mark: a crash of that core is restarted.
    service_->respond(nullptr);
    // The responder was cleared before this start; it refers to `stopping`, which ends with this
    // turn of the loop.
    ASSERT_TRUE(manager().start_via_service(script(), config_));
    EXPECT_FALSE(manager().stopped_on_purpose());
    EXPECT_TRUE(manager().auto_restart(script(), config_, 3));
  }
}

// The started file's folder is our own child's home, so a file there goes by
// its path; the service's core, and our child for a file elsewhere, may read
// nothing outside their home, so they get the file's text.
TEST_F(CoreManagerTest, AReloadNamesTheFileToOurChildAndSendsItsTextToTheService) {
  fake_.answer_version();
  fake_.reply("PUT /configs", 204);
  fake_.reply("PATCH /configs", 204);
  // The accented letter is two bytes in UTF-8 and must come through the JSON body unchanged.
  const std::string text = "external-controller: '127.0.0.1:" + std::to_string(fake_.port()) +
                           "'\nrules: ['DOMAIN,k\xC3\xA9y.example,DIRECT']\n";
  write_config(text);
  // Reads the body of the latest request of any kind, so it must be called before anything else,
  // such as a version check, reaches the controller.
  const auto last_put = [&] {
    const auto seen = fake_.requests();
    return seen.empty() ? nlohmann::json() : nlohmann::json::parse(seen.back().body);
  };
  // No core yet, and a path that JSON cannot carry: the core keeps its own file.
  ASSERT_TRUE(reload_running_core(aimed_manager(), config_, false));
  // The last argument decides the query: false gives the plain target, true adds "?force=true".
  EXPECT_EQ(fake_.requests().back().target, "/configs");
  EXPECT_EQ(last_put(), (nlohmann::json{{"path", config_.string()}, {"payload", ""}}));
  // This file does not exist, yet the reload succeeds, so in this mode the file is not opened. The
  // byte 0xFF is never valid in UTF-8, so the path is left empty instead.
  ASSERT_TRUE(reload_running_core(manager(), dir_ / "r\xFFntime.yaml", true));
  EXPECT_EQ(last_put(), (nlohmann::json{{"path", ""}, {"payload", ""}}));

  answer_when_core_ready();
  ASSERT_TRUE(manager().start_process(script(), config_));
  // The answer tied to the child's mark is replaced by a fixed one, since the service start below
  // has no child and would get only 503.
  fake_.reply("GET /version", 200, R"({"version":"v-test"})");
  ASSERT_TRUE(reload_running_core(manager(), config_, true));
  EXPECT_EQ(fake_.requests().back().target, "/configs?force=true");
  EXPECT_EQ(last_put(), (nlohmann::json{{"path", config_.string()}, {"payload", ""}}));
  // A file outside the folder our child was started in is outside its home.
  const fs::path elsewhere = dir_ / "elsewhere" / "custom.yaml";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "mode: rule\n";
  // Same child, other folder: the path is left empty and the text goes along instead.
  ASSERT_TRUE(reload_running_core(manager(), elsewhere, false));
  EXPECT_EQ(last_put(), (nlohmann::json{{"path", ""}, {"payload", "mode: rule\n"}}));

  ASSERT_TRUE(manager().start_via_service(script(), config_));
  ASSERT_EQ(manager().mode(), CoreMode::Service);
  ASSERT_TRUE(reload_running_core(manager(), config_, true));
  EXPECT_EQ(fake_.requests().back().target, "/configs?force=true");
  // The same file and the same force flag as with our child, but now the path is empty and the
  // whole text is sent. Only the mode has changed.
  EXPECT_EQ(last_put(), (nlohmann::json{{"path", ""}, {"payload", text}}));

  // The core's refusal comes back as it did for a path.
  fake_.reply("PUT /configs", 400, R"({"message":"bad"})");
  auto refused = reload_running_core(manager(), config_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::E5002);
  EXPECT_EQ(refused.error().text2(), R"({"message":"bad"})");
}

TEST_F(ServiceModeTest, AFileTheServiceCannotBeSentSendsNothing) {
  fake_.reply("PUT /configs", 204);
  const fs::path large = dir_ / "large.yaml";
  {
    std::ofstream out(large);
    // The inner block closes the stream, so the text is written out before the file is resized.
    out << "mode: rule\n";
  }
  // One byte over the cap. resize_file fills the rest with zero bytes, so the test need not write
  // 32 MiB itself.
  fs::resize_file(large, kMaxReloadConfigBytes + 1);
  std::ofstream(dir_ / "empty.yaml").close();
  struct Case {
    fs::path file;
    std::string reason;  // after "<file>: "
  };
  const std::vector<Case> cases = {
      {dir_ / "missing.yaml", std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {large, "file is larger than the 32 MiB limit"},
      {dir_ / "empty.yaml", "file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto got = reload_running_core(manager(), c.file, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::E5003);
    EXPECT_EQ(got.error().text(), c.file.string() + ": " + c.reason);
  }
  // Each file is judged before anything goes to the controller, so the running core keeps its
  // config when a file is missing, too large or empty.
  EXPECT_EQ(fake_.count("PUT", "/configs?force=true"), 0u);
}

TEST(ServiceClientTest, RepliesAreJudgedByTheirPrefix) {
  using R = std::expected<std::string, std::string>;
  struct Case {
    R reply;
    R judged;
  };
  // The bar belongs to the prefix: "OK|" is a success with empty text, while "OK" alone is an
  // unexpected response. An error from the transport passes through unchanged.
  const Case cases[] = {
      {R("OK|Running|12"), R("Running|12")},
      {R("OK|"), R("")},
      {R("ERR|no rights"), std::unexpected(std::string("no rights"))},
      {R("ERR|"), std::unexpected(std::string(""))},
      {R("ERR"), std::unexpected(std::string("Unexpected response: ERR"))},
      {R(""), std::unexpected(std::string("Unexpected response: "))},
      {R("OK"), std::unexpected(std::string("Unexpected response: OK"))},
      {R("HELLO"), std::unexpected(std::string("Unexpected response: HELLO"))},
      {std::unexpected(std::string("down")), std::unexpected(std::string("down"))},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceClient::judge_reply(c.reply), c.judged);
}

TEST(ControllerPortTest, ReadsTheDigitsAfterTheLastColon) {
  struct Case {
    const char* yaml;
    std::uint16_t port;
  };
  // The last colon counts, so "[::1]:9092" gives 9092, and text without a colon is read whole.
  // 70000 does not fit into 16 bits and falls back to 9090, as do a minus sign and a space, but a
  // leading plus is accepted and 0 is returned as it is. A plain 9095 is a number and not text, so
  // it falls back; `!!str 9094` makes text of it.
  const Case cases[] = {
      {"external-controller: '127.0.0.1:9097'", 9097},
      {"external-controller: 0.0.0.0:9090", 9090},
      {"external-controller: '[::1]:9092'", 9092},
      {"external-controller: ':7777'", 7777},
      {"external-controller: '9091'", 9091},
      {"external-controller: '127.0.0.1:'", 9090},
      {"external-controller: '127.0.0.1:70000'", 9090},
      {"external-controller: '127.0.0.1:-1'", 9090},
      {"external-controller: '127.0.0.1: 9096'", 9090},
      {"external-controller: '127.0.0.1:abc'", 9090},
      {"external-controller: '127.0.0.1:+9096'", 9096},
      {"external-controller: '127.0.0.1:0'", 0},
      {"external-controller: 9095", 9090},
      {"external-controller: !custom '127.0.0.1:9098'", 9098},
      // Foreign tags are looked through, core-schema ones honoured.
      {"external-controller: !custom 9095", 9090},
      {"external-controller: !!str 9094", 9094},
      {"external-controller: !!int '9093'", 9090},
      {"mixed-port: 7890", 9090},
      {"- external-controller: '127.0.0.1:9097'", 9090},
      {"{ not yaml", 9090},
  };
  const fs::path pattern = test_support::make_temp_dir("port_test");
  fs::path file = pattern / "c.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::ofstream(file) << c.yaml << "\n";
    EXPECT_EQ(read_config_controller_port(file), c.port);
  }
  EXPECT_EQ(read_config_controller_port(pattern / "missing.yaml"), 9090);
  fs::remove_all(pattern);
}

TEST(ControllerPortTest, TheSecretIsTheFilesOwn) {
  struct Case {
    const char* yaml;
    bool read;
    std::optional<std::string> secret;
  };
  // `read` tells whether a mapping was found, apart from whether it held a secret. An empty
  // string, a null and a list all give no secret from a file that was read, while a list at the
  // top or broken YAML gives `read` false.
  const Case cases[] = {
      {"secret: 'abc'", true, "abc"},
      {"secret: 1234", true, "1234"},  // the core reads any scalar as text
      {"secret: ''", true, std::nullopt},
      {"secret: ~", true, std::nullopt},
      {"secret: [a]", true, std::nullopt},
      {"mixed-port: 7890", true, std::nullopt},
      {"- secret: 'abc'", false, std::nullopt},
      {"{ not yaml", false, std::nullopt},
  };
  const fs::path dir = test_support::make_temp_dir("secret_test");
  const fs::path file = dir / "c.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::ofstream(file) << c.yaml << "\n";
    const ConfigController got = read_config_controller(file);
    EXPECT_EQ(got.read, c.read);
    EXPECT_EQ(got.secret, c.secret);
  }
  EXPECT_FALSE(read_config_controller(dir / "missing.yaml").read);
  // A file just written answers with the secret it was written with.
  const std::string text = "secret: 'on-disk'\n";
  std::ofstream(file) << text;
  const std::string told = "written";
  // The size must be the file's own for the note to count. The secret noted differs from the one
  // on disk, which shows where the answer below comes from.
  note_written_config(file, text.size(), nullptr, &told);
  EXPECT_EQ(read_config_controller(file).secret, "written");
  fs::remove_all(dir);
}

// A file the program has just written answers from what it wrote, until the
// file changes; then it is read again.
TEST(ControllerPortTest, AWrittenFileIsNotReadBackUntilItChanges) {
  const fs::path dir = test_support::make_temp_dir("written_port_test");
  const fs::path file = dir / "runtime.yaml";
  const std::string text = "external-controller: '127.0.0.1:9111'\n";
  std::ofstream(file) << text;
  // Told another port than the file holds, it answers without reading.
  const std::string told = "127.0.0.1:9222";
  note_written_config(file, text.size(), &told);
  EXPECT_EQ(read_config_controller_port(file), 9222);
  // The note belongs to one path; another file in the same folder gets the usual fallback.
  EXPECT_EQ(read_config_controller_port(dir / "other.yaml"), 9090);
  // Changed in time only, or in size, the file is read again.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  EXPECT_EQ(read_config_controller_port(file), 9111);
  note_written_config(file, text.size(), &told);
  // The address is one character shorter than before, so the size gives the change away even if
  // both writes fall on the same file time.
  std::ofstream(file) << "external-controller: '127.0.0.1:933'\n";
  EXPECT_EQ(read_config_controller_port(file), 933);
  // What reading would give: no text, or a file over the size cap, is 9090.
  note_written_config(file, fs::file_size(file), nullptr);
  // A note without a controller text answers 9090 although the file itself says 933, so the file
  // was not opened.
  EXPECT_EQ(read_config_controller_port(file), 9090);
  // A size that is not the file's notes nothing.
  note_written_config(file, 1, &told);
  // The note with the wrong size also ends the one before it, which would have answered 9090; the
  // file is read again.
  EXPECT_EQ(read_config_controller_port(file), 933);
  fs::remove_all(dir);
}

TEST(CoreOutputTextTest, DecodesAndTrimsUnicodeWhiteSpace) {
  EXPECT_EQ(core_output_text("   warn text \r\n"), "warn text");
  // The ends hold an ideographic space, a no-break space and a thin space, which a trim for ASCII
  // alone would leave. The space inside the text stays.
  EXPECT_EQ(core_output_text("\xE3\x80\x80\xC2\xA0x y\xE2\x80\x89"), "x y");
  // A byte that is not valid UTF-8 becomes U+FFFD, so the log gets well-formed text and the rest
  // of the line survives.
  EXPECT_EQ(core_output_text("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(core_output_text(" \t\n"), "");
}

TEST(CoreStatusTest, DebugTextNamesEveryField) {
  CoreStatus s{true, CoreMode::Sidecar, "v1", 7, false};
  // Optional values show as Some(...) here but as bare values in the JSON below, so the two forms
  // cannot stand in for each other.
  EXPECT_EQ(debug_string(s),
            R"(CoreStatus { running: true, mode: Sidecar, version: Some("v1"), uptime: Some(7), )"
            R"(service_mode: false })");
  EXPECT_EQ(to_json(s).dump(),
            R"({"running":true,"mode":"Sidecar","version":"v1","uptime":7,"service_mode":false})");
}

// The search from a program in a temporary tree.
class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    root_ = test_support::make_temp_dir("locate_test");
    // Two levels deep, so that "../Resources" from the program's folder stays inside the temporary
    // tree.
    exe_dir_ = root_ / "app" / "MacOS";
    fs::create_directories(exe_dir_);
    data_dir_ = *px::app_data_dir();
    // The data directory lies outside root_ and is shared between tests, so what another test left
    // there must go both before and after.
    clean_data_dir();
  }
  void TearDown() override {
    clean_data_dir();
    fs::remove_all(root_);
  }
  void clean_data_dir() {
    for (const char* name : {"bin", "runtime.yaml", "sub.yaml"}) fs::remove_all(data_dir_ / name);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }

  // The program file itself is not created; the search needs only the folder it would be in.
  CoreLocator locator() const { return CoreLocator(exe_dir_ / "Trovadex"); }

  fs::path root_;
  fs::path exe_dir_;
  fs::path data_dir_;
};

TEST_F(LocateTest, CandidatesAreTriedInOrder) {
  struct Case {
    std::vector<fs::path> present;
    fs::path expected;
    std::string label;
  };
  const fs::path b = exe_dir_;
  // Four of the rows create two candidates, and the earlier place must win. Paths are compared as
  // written, so the ".." in "../Resources" has to come back unresolved, both in the result and in
  // the log.
  const std::vector<Case> cases = {
      {{b / "mihomo", b / "bin" / "mihomo"}, b / "mihomo", "Found Mihomo binary at: "},
      {{b / "sidecar" / "mihomo", b / "bin" / "mihomo"},
       b / "sidecar" / "mihomo",
       "Found Mihomo binary at: "},
      {{b / "bin" / "mihomo", b / "../Resources/bin" / "mihomo"},
       b / "bin" / "mihomo",
       "Found Mihomo binary at: "},
      {{b / "../Resources" / "mihomo"}, b / "../Resources" / "mihomo", "Found Mihomo binary at: "},
      {{b / "../Resources/bin" / "mihomo", data_dir_ / "bin" / "mihomo"},
       b / "../Resources/bin" / "mihomo",
       "Found Mihomo binary at: "},
      {{data_dir_ / "bin" / "mihomo"},
       data_dir_ / "bin" / "mihomo",
       "Found Mihomo binary at (dev data dir): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.string());
    for (const fs::path& p : c.present) touch(p);
    LogCapture logs;
    auto found = locator().find_core_binary();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.expected);
    // The whole list is compared: a successful search logs the place it found and nothing about
    // the ones it tried before.
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{c.label + px::debug_quoted(c.expected.string())});
    auto located = locator().locate_core_binary();
    ASSERT_TRUE(located);
    EXPECT_EQ(*located, c.expected);
    // A file left here would win over the later places that the next rows expect.
    for (const fs::path& p : c.present) fs::remove_all(p);
  }
}

TEST_F(LocateTest, ADirectoryNamedLikeTheCoreCounts) {
  fs::create_directories(exe_dir_ / "mihomo");
  auto found = locator().find_core_binary();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, exe_dir_ / "mihomo");
}

TEST_F(LocateTest, NothingFoundListsTheSearchedPlaces) {
  LogCapture logs;
  auto found = locator().find_core_binary();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code(), ErrorCode::E1002);
  auto lines = logs.messages("pexora_lib::commands::core");
  // One heading and six places, in the order of the search: the program's own folder is first and
  // the data directory's bin last.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Mihomo binary not found. Searched paths:");
  EXPECT_EQ(lines[1],
            "  - " + px::debug_quoted((exe_dir_ / "mihomo").string()) + " (exists: false)");
  EXPECT_EQ(lines[6], "  - " + px::debug_quoted((data_dir_ / "bin" / "mihomo").string()) +
                          " (exists: false)");

  LogCapture core_logs;
  ASSERT_FALSE(locator().locate_core_binary());
  EXPECT_EQ(core_logs.messages("pexora_lib::core").size(), 6u);
}

TEST_F(LocateTest, DevelopmentPlacesNeedTheDevSwitch) {
  fs::path source = root_ / "source";
  touch(source / "bin" / "mihomo");
  test_support::ScopedEnv dir_var(std::string(kDevSourceDirEnv), source.string());
  {
    // Holds only to the end of the block, so the same search runs once without the switch and once
    // with it while the file stays in place.
    test_support::ScopedEnv off(std::string(kDevModeEnv), std::nullopt);
    EXPECT_FALSE(locator().find_core_binary());
  }
  test_support::ScopedEnv on(std::string(kDevModeEnv), "1");
  LogCapture logs;
  auto found = locator().find_core_binary();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, source / "bin" / "mihomo");
  EXPECT_TRUE(logs.contains("Found Mihomo binary at (dev source bin): " +
                            px::debug_quoted(found->string())));
}

TEST_F(LocateTest, WorkingDirectoryIsSearchedLastAndAFailingDataDirDiffers) {
  fs::path cwd = root_ / "work";
  touch(cwd / "bin" / "mihomo");
  fs::path saved = fs::current_path();
  fs::current_path(cwd);
  test_support::ScopedEnv on(std::string(kDevModeEnv), "1");
  auto found = locator().find_core_binary();
  // EXPECT is needed, not ASSERT: leaving the test early would skip the last line and keep the
  // process in a folder that TearDown deletes. The folder is asked for again, since the system may
  // spell a temporary path in another way than `cwd` does.
  EXPECT_TRUE(found && *found == fs::path(fs::current_path()) / "bin" / "mihomo");
  {
    // Neither variable gives an absolute directory: the data directory fails.
    test_support::ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
    test_support::ScopedEnv home("HOME", "relative");
    // The two searches part here. find_core_binary fails when the data directory cannot be told,
    // while locate_core_binary goes on and still finds the core under the working directory.
    auto strict = locator().find_core_binary();
    EXPECT_FALSE(strict);
    auto lenient = locator().locate_core_binary();
    EXPECT_TRUE(lenient && lenient->filename() == "mihomo");
  }
  fs::current_path(saved);
}

TEST_F(LocateTest, ProgramPathWithoutParentFails) {
  const CoreLocator rootless(fs::path("/"));
  // The root has no folder above it to search from, and both searches report that in the same way.
  for (auto result : {rootless.find_core_binary(), rootless.locate_core_binary()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::E3003);
    EXPECT_EQ(result.error().text(), "Failed to get exe directory");
  }
}

TEST_F(LocateTest, ConfigChoicePrefersRuntimeThenSubscription) {
  // SetUp has removed both candidates, so this is the last resort. The files are then added from
  // the lower rank to the higher, so each new one must win over what is already there.
  auto fallback = resolve_core_config_path();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, *px::mihomo_dir() / "config.yaml");
  touch(data_dir_ / "sub.yaml");
  EXPECT_EQ(*resolve_core_config_path(), data_dir_ / "sub.yaml");
  touch(data_dir_ / "runtime.yaml");
  LogCapture logs;
  EXPECT_EQ(*resolve_core_config_path(), data_dir_ / "runtime.yaml");
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"Using runtime config: " +
                                     px::debug_quoted((data_dir_ / "runtime.yaml").string())});
}

}  // namespace
}  // namespace pexora::core
