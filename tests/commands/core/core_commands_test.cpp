// The core commands against the stand-in core, run as "mihomo" beside a
// pretend program path.
#include "commands/core/core_commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "app/app_handle.h"
#include "commands/config/rules.h"
#include "core/api/controller_client.h"
#include "core/controller_secret.h"
#include "core/custom_rules_path.h"
#include "core/locate.h"
#include "core/manager.h"
#include "core/prepare.h"
#include "px/utils/base64.h"
#include "px/utils/paths.h"
#include "shell/fake_shell.h"
#include "state/app_state.h"
#include "support/child_process.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/page_text.h"
#include "support/temp_files.h"
#include "support/test_core_manager.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace pexora::commands {
namespace {

// The binary's core manager runs the stand-in (support/test_core_manager.h).
[[maybe_unused]] const ::testing::Environment* const kCoreEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::TestCoreEnvironment);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Json;
using test_support::closed_base_url;
using test_support::FakeController;
using test_support::LogCapture;
using test_support::page_text;
using test_support::ScopedEnv;

// The process's application handle. It is set once per process, so the
// first test that installs one wins; every test of this binary installs a
// fake shell.
std::shared_ptr<shell::FakeShell> fake_shell() {
  // A later call's new shell is dropped, so the installed one is read back instead of returning
  // the one just made. The cast gives null if some other kind of shell came first, which SetUp
  // checks. Because the shell is shared, its events add up over the tests and have to be compared
  // with an earlier count.
  app::set_app_handle(std::make_shared<shell::FakeShell>());
  return std::dynamic_pointer_cast<shell::FakeShell>(app::app_handle());
}

// Reads a file with one JSON value to a line. Blank lines are passed over; a line that is not JSON
// throws and so fails the test.
std::vector<Json> json_lines(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(test_support::read_text(p));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Signal 0 sends nothing and merely asks whether the pid exists. An ended child that has not been
// waited for still exists, so true here means it was reaped as well. Checking for ESRCH keeps a
// permission error from passing as "gone".
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Our living children that run the given executable; without one, every
// child of ours, an unreaped one too.
std::vector<pid_t> children_running(const std::optional<fs::path>& executable) {
  std::vector<pid_t> out;
  const std::optional<fs::path> wanted =
      executable ? std::optional(fs::canonical(*executable)) : std::nullopt;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories are the ones named entirely by digits; the other entries of /proc are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test_support::read_text(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or a ")". Searching from
    // the right finds the end of it: in "12 (a) b) S 7" the state S and the parent 7 follow the
    // last one. The offset of 2 steps over the parenthesis and the space.
    auto close = stat.rfind(')');
    // A process can end between the listing and the reading, which leaves nothing to parse.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // An ended but unreaped child no longer runs an executable, so it is left out when one is
    // asked for. Without one it is kept, because a forgotten child is exactly what such a caller
    // looks for.
    if (parent != ::getpid() || (wanted && state == 'Z')) continue;
    std::error_code ec;
    // The error code overload keeps a process that has just ended from throwing. On failure the
    // path is empty, and ec rejects the entry.
    if (!wanted || (fs::read_symlink(entry.path() / "exe", ec) == *wanted && !ec)) {
      out.push_back(std::stoi(name));
    }
  }
  // Directory order is not fixed, and callers compare whole vectors.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the digits after the last colon of an address at which nothing listens, for use in a
// configuration file.
std::string free_port() {
  std::string url = closed_base_url();
  return url.substr(url.rfind(':') + 1);
}

// The error record inside an E3003 wrapping, or the text's own JSON.
Json wrapped_record(const std::string& text) {
  return Json::parse(text);
}

class CoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    ASSERT_NE(fake_shell(), nullptr);
    root_ = test_support::make_temp_dir("core_commands_test");
    fs::create_directories(standin().parent_path());
    // An earlier link would make create_symlink fail, and MissingCore removes the link, so it is
    // made afresh for each test.
    fs::remove(standin());
    fs::create_symlink(PX_STANDIN_CORE, standin());
    // The core inherits the environment of this process, so this has to be set before a start. It
    // is held in an optional because the directory is not known until SetUp runs.
    state_env_.emplace("STANDIN_CORE_STATE_DIR", (root_ / "state").string());

    data_dir_ = *px::app_data_dir();
    // With a subscription present, the prepared configuration is a generated file in the data
    // directory. Leftovers from another test would therefore keep the core from being started with
    // config_.
    for (const char* name : {"runtime.yaml", "sub.yaml"}) fs::remove(data_dir_ / name);
    config_ = *px::mihomo_dir() / "config.yaml";
    fs::create_directories(config_.parent_path());
    port_ = free_port();
    write_config("mode: rule\n");
  }

  // The core is stopped before its executable link and its files go away. The result is ignored
  // because many tests have stopped it already or did not get one running. The pauses are reset
  // since TestCoreParts outlives the fixture.
  void TearDown() override {
    (void)stop_core(state_);
    test_support::TestCoreParts::get().skip_ready_pauses(false);
    fs::remove(standin());
    fs::remove(config_);
    fs::remove_all(root_);
  }

  // Replaces the whole file. The text in extra is appended as top-level YAML, so it needs its own
  // line ends. The secret is the program's own, which lets the requests in the tests pass the
  // core's check.
  void write_config(const std::string& extra) {
    std::ofstream(config_) << "external-controller: '127.0.0.1:" << port_ << "'\n"
                           << "secret: '" << core::controller_secret() << "'\n"
                           << extra;
  }
  fs::path state_dir() const { return root_ / "state"; }
  // Where the commands look for a core, and the manager runs it from.
  static fs::path standin() { return test_support::standin_core_path(); }
  std::vector<Json> requests() const { return json_lines(state_dir() / "requests.jsonl"); }

  fs::path root_;
  fs::path data_dir_;
  fs::path config_;
  std::string port_;
  std::optional<ScopedEnv> state_env_;
  AppState state_;
};

TEST_F(CoreCommandsTest, StartRunsTheCoreReloadReachesItStopEndsIt) {
  // Counted before the start, so that the event checked below is one this test caused.
  std::size_t events_before = fake_shell()->events().size();
  LogCapture logs;
  auto started = start_core(state_);
  ASSERT_TRUE(started) << page_text(started.error());
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["mode"], "Sidecar");
  EXPECT_TRUE(state_.is_connected());

  Json argv = Json::parse(test_support::read_text(state_dir() / "argv.json"));
  EXPECT_EQ(argv["argv"], Json::array({standin().string(), "-d", config_.parent_path().string(),
                                       "-f", config_.string()}));
  const pid_t pid = argv["pid"].get<pid_t>();
  // The pid the core reports is compared with what /proc shows, so a second process or a wrapper
  // in between would be noticed.
  EXPECT_EQ(children_running(standin()), std::vector<pid_t>{pid});

  // The port was picked at random for this test, so the manager can have learnt it only by reading
  // the configuration.
  EXPECT_EQ(core::core_manager()->api_client().base_url, "http://127.0.0.1:" + port_);
  Json status = get_core_status();
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["version"].is_string());
  EXPECT_TRUE(check_core_alive());
  EXPECT_EQ(get_core_version(), status["version"]);

  auto events = fake_shell()->events();
  ASSERT_GT(events.size(), events_before);
  // The last event is taken, because a start may send more than one.
  EXPECT_EQ(events.back().name, "core-status-change");
  EXPECT_EQ(events.back().payload["coreRunning"], true);

  ASSERT_TRUE(reload_config());
  ASSERT_TRUE(force_reload_config());
  // The commands also send other requests, such as those for the version, so the reloads are
  // picked out by their method. Their order is the order of the two calls above.
  std::vector<Json> puts;
  for (const Json& r : requests()) {
    if (r["method"] == "PUT") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["target"], "/configs");
  EXPECT_EQ(puts[1]["target"], "/configs?force=true");
  // The manager started this core itself, so a reload names the file by path; a core run by the
  // service gets the text instead, as a later test shows.
  EXPECT_EQ(Json::parse(puts[0]["body"].get<std::string>())["path"], config_.string());
  // Covers the polling during the start as well as the reloads: no request may go out without the
  // secret the core expects.
  for (const Json& r : requests()) EXPECT_EQ(r["auth_ok"], true) << r.dump();

  auto stopped = stop_core(state_);
  ASSERT_TRUE(stopped) << page_text(stopped.error());
  EXPECT_EQ((*stopped)["running"], false);
  // Checked after the stop, so that the lines of the whole run, start, reloads and stop, are
  // searched for the secret.
  EXPECT_FALSE(logs.any_contains(core::controller_secret()));
  EXPECT_TRUE(logs.contains("Using controller port from config: " + port_));
  EXPECT_FALSE(state_.is_connected());
  // Shows that the stop waited for the child, as an unreaped one would still answer to its pid.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(children_running(standin()).empty());
  EXPECT_EQ(get_core_status()["mode"], "NotRunning");
  EXPECT_FALSE(check_core_alive());
}

TEST_F(CoreCommandsTest, AKeptConfigurationIsReachedWithItsOwnSecret) {
  // Written in an earlier run under another secret (the state was reset, or
  // could not be read then): the core asks for the file's.
  const std::string kept(core::kControllerSecretLength, 'e');
  // If the two were equal, the checks below would pass without showing which of them was used.
  ASSERT_NE(kept, core::controller_secret());
  // Overwrites the file SetUp wrote, keeping the port and changing the secret.
  std::ofstream(config_) << "external-controller: '127.0.0.1:" << port_ << "'\n"
                         << "secret: '" << kept << "'\nmode: rule\n";
  LogCapture logs;
  auto started = start_core(state_);
  ASSERT_TRUE(started) << page_text(started.error());
  EXPECT_EQ(core::core_manager()->api_client().secret, kept);
  // A restart sets up the client anew, so it is a second chance to fall back to the program's own
  // secret by mistake.
  auto restarted = restart_core(state_);
  ASSERT_TRUE(restarted) << page_text(restarted.error());
  // The version is read from the controller, so a string here means the request was let through
  // after the restart.
  EXPECT_EQ(get_core_status()["version"].is_string(), true);
  for (const Json& r : requests()) EXPECT_EQ(r["auth_ok"], true) << r.dump();
  EXPECT_FALSE(logs.any_contains(kept));
}

// The shipped geodata, as a development tree provides it.
class GeodataCommandsTest : public CoreCommandsTest {
 protected:
  void SetUp() override {
    // Comes first because it fills in root_, data_dir_ and config_, which the lines below use.
    CoreCommandsTest::SetUp();
    for (const char* name : {"geoip.metadb", "geosite.dat"}) {
      const fs::path source = root_ / "dev" / "resources" / name;
      fs::create_directories(source.parent_path());
      // The content names the file it belongs to, so a copy can be told from another file and the
      // two cannot be mixed up unnoticed.
      std::ofstream(source) << "shipped " << name;
    }
    source_.emplace(std::string(core::kDevSourceDirEnv), (root_ / "dev").string());
    // Both target directories outlive a test. Without this, copies from an earlier one could pass
    // for files placed by the command under test.
    remove_geodata(data_dir_);
    remove_geodata(config_.parent_path());
  }
  void TearDown() override {
    // The base stops the core first, so the files are not taken away from under a running process.
    CoreCommandsTest::TearDown();
    remove_geodata(data_dir_);
    remove_geodata(config_.parent_path());
  }
  static void remove_geodata(const fs::path& dir) {
    for (const char* name : {"geoip.metadb", "geosite.dat"}) fs::remove(dir / name);
  }
  // Compares the content and not just the presence, so an empty or foreign file of the right name
  // does not count.
  static bool has_geodata(const fs::path& dir) {
    return test_support::read_text(dir / "geoip.metadb") == "shipped geoip.metadb" &&
           test_support::read_text(dir / "geosite.dat") == "shipped geosite.dat";
  }

  // A member with an initializer, so the variable is set before SetUp runs. The source directory
  // depends on root_ and has to wait until then.
  ScopedEnv dev_{std::string(core::kDevModeEnv), "1"};
  std::optional<ScopedEnv> source_;
};

TEST_F(GeodataCommandsTest, TheCoreFindsItsGeodataInTheDirectoryItIsRunWith) {
  // No subscription and no file yet: the default one goes into the core
  // directory, which the core is run with, apart from the data directory.
  fs::remove(config_);
  // Returns the path of the file the core is to be run with; here that is config_, newly created.
  auto prepared = core::prepare_core_start();
  ASSERT_TRUE(prepared) << page_text(prepared.error());
  ASSERT_EQ(*prepared, config_);
  // If both were the same directory, the two checks that follow would look at one set of files and
  // show nothing about the second.
  ASSERT_NE(config_.parent_path(), data_dir_);
  EXPECT_TRUE(has_geodata(config_.parent_path()));
  EXPECT_TRUE(has_geodata(data_dir_)) << "where the rest of the program reads them";
  // The default file's DNS filter needs the country database beside it.
  auto valid = validate_config();
  EXPECT_TRUE(valid) << page_text(valid.error());

  // Every command that lets the core check a file places them first.
  core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  // The results are ignored on purpose: with the endpoint closed the reloads cannot succeed, and
  // what matters is whether the files are in place afterwards.
  const std::pair<const char*, std::function<void()>> checks[] = {
      {"validate_config", [] { (void)validate_config(); }},
      {"reload_config", [] { (void)reload_config(); }},
      {"force_reload_config", [] { (void)force_reload_config(); }},
  };
  for (const auto& [name, check] : checks) {
    SCOPED_TRACE(name);
    // Removed before each command, so that no command benefits from the copies made by the one
    // before it.
    remove_geodata(config_.parent_path());
    check();
    EXPECT_TRUE(has_geodata(config_.parent_path()));
  }
  // Lies in the shared data directory and is not covered by TearDown, so it is removed here.
  fs::remove(data_dir_ / "dns_config.yaml");
}

TEST_F(GeodataCommandsTest, AfterAForcedReloadTheRestartFindsTheCoreWhereTheFileSays) {
  // Writes the subscription from which the program generates the configuration. The mixed port and
  // the controller port are separate arguments because a forced reload and a restart treat them
  // differently.
  auto write_sub = [&](const std::string& mixed, const std::string& controller) {
    std::ofstream(data_dir_ / "sub.yaml")
        << "mode: rule\nmixed-port: " << mixed << "\nexternal-controller: '127.0.0.1:" << controller
        << "'\nrules:\n  - MATCH,DIRECT\n";
  };
  const std::string mixed = free_port();
  write_sub(mixed, port_);
  auto started = start_core(state_);
  ASSERT_TRUE(started) << page_text(started.error());
  auto manager = core::core_manager();
  // The starting point: the controller is where the first subscription put it.
  ASSERT_EQ(manager->api_client().base_url, "http://127.0.0.1:" + port_);
  EXPECT_TRUE(has_geodata(data_dir_));

  // New ports in the subscription; saving custom rules regenerates the file
  // and has the running core load it by force.
  const std::string new_mixed = free_port();
  const std::string new_controller = free_port();
  // Both ports change at once, so the checks below can tell which of the two took effect in the
  // running core.
  write_sub(new_mixed, new_controller);
  auto saved = save_custom_rules({{"DOMAIN,example.com,DIRECT"}, {}, {}});
  ASSERT_TRUE(saved) << page_text(saved.error());
  // The inbound moved to the file's port; the controller did not.
  EXPECT_EQ(manager->api_client().base_url, "http://127.0.0.1:" + port_);
  // Asks at the old address. That it answers shows the controller stayed there, and the mixed port
  // in the answer shows that the new file was loaded.
  auto configs = core::api::api_get_configs(manager->api_client());
  ASSERT_TRUE(configs) << configs.error().display();
  EXPECT_EQ(configs->mixed_port, std::stoi(new_mixed));

  // A new process listens on the file's controller port, and is looked for there.
  auto restarted = restart_core(state_);
  ASSERT_TRUE(restarted) << page_text(restarted.error());
  EXPECT_EQ((*restarted)["running"], true);
  // A manager that kept the old address would wait for a core that now listens elsewhere, and the
  // restart would fail.
  EXPECT_EQ(manager->api_client().base_url, "http://127.0.0.1:" + new_controller);
  EXPECT_TRUE(check_core_alive());
  configs = core::api::api_get_configs(manager->api_client());
  ASSERT_TRUE(configs) << configs.error().display();
  EXPECT_EQ(configs->mixed_port, std::stoi(new_mixed));

  ASSERT_TRUE(stop_core(state_));
  // Custom rules are stored outside root_ and would otherwise go into the files other tests
  // generate.
  fs::remove(*core::custom_rules_path());
  for (const char* name : {"runtime.yaml", "sub.yaml"}) fs::remove(data_dir_ / name);
}

// The helper service as it runs the core: a copy of the configuration, and
// the core's home, in a folder of its own, with the shipped geodata there.
class StandinService final : public core::ServiceClient {
 public:
  // The geodata is put in place by the constructor, as the service's home is not a directory the
  // commands fill.
  explicit StandinService(fs::path home) : home_(std::move(home)) {
    fs::create_directories(home_);
    for (const char* name : {"geoip.metadb", "geosite.dat"}) {
      std::ofstream(home_ / name) << "shipped " << name;
    }
  }
  // Answers the three requests the tests need, START, STOP and STATUS, with "OK|" or "ERR|" texts.
  // START carries the configuration path and the executable, both in base64, which has no "|" in
  // its alphabet, so the first one after the prefix separates them. The lock lets one request
  // finish before the next touches the child.
  std::expected<std::string, std::string> send_request(std::string_view request) override {
    std::lock_guard lock(mutex_);
    if (request.starts_with("START|")) {
      // Skips the six characters of "START|".
      const std::string_view fields = request.substr(6);
      auto config = px::base64_decode(fields.substr(0, fields.find('|')));
      auto executable = px::base64_decode(fields.substr(fields.find('|') + 1));
      if (!config || !executable) return std::string("ERR|bad request");
      // The previous core goes before the file is replaced and the new one starts; both would use
      // the same controller port.
      core_.reset();
      // The core gets a copy in its own home, so the path it runs with is not the one the program
      // knows. This is what makes a reload by path unsuitable here.
      fs::copy_file(*config, home_ / "config.yaml", fs::copy_options::overwrite_existing);
      core_ = std::make_unique<test_support::ChildProcess>(test_support::ChildOptions{
          .argv = {*executable, "-d", home_.string(), "-f", (home_ / "config.yaml").string()},
          .out = test_support::ChildOptions::Output::Discard,
          .err = test_support::ChildOptions::Output::Discard});
      return std::string("OK|Started");
    }
    if (request == "STOP") {
      core_.reset();
      return std::string("OK|Stopped");
    }
    if (request == "STATUS") {
      // A wait of zero asks without blocking, and an empty result means the child has not ended. A
      // core that exited by itself is therefore reported as stopped, not as running.
      if (core_ && !core_->wait(0ms)) return "OK|Running|" + std::to_string(core_->pid());
      return std::string("OK|Stopped");
    }
    return std::string("ERR|Unknown request");
  }

 private:
  std::mutex mutex_;
  fs::path home_;
  std::unique_ptr<test_support::ChildProcess> core_;
};

TEST_F(GeodataCommandsTest, ReloadsReachTheServicesCoreWhoseHomeIsNotTheDataFolder) {
  std::ofstream(data_dir_ / "sub.yaml")
      << "mode: rule\nmixed-port: " << free_port() << "\nexternal-controller: '127.0.0.1:" << port_
      << "'\nrules:\n  - MATCH,DIRECT\n";
  auto service = std::make_shared<StandinService>(root_ / "service");
  test_support::TestCoreParts::get().use_service(service);
  // The destructor takes the service out again even when an ASSERT leaves the test early.
  // Otherwise later tests would find the service still installed.
  struct Uninstall {
    ~Uninstall() { test_support::TestCoreParts::get().use_service(nullptr); }
  } uninstall;
  auto manager = core::core_manager();
  auto config = core::prepare_core_start();
  ASSERT_TRUE(config) << page_text(config.error());
  // The subscription makes the generated file land in the data directory, which is not the
  // service's home. The test depends on the two being different.
  ASSERT_EQ(config->parent_path(), data_dir_);
  auto started = manager->start_via_service(standin(), *config);
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_EQ(manager->mode(), core::CoreMode::Service);
  // Asks the core itself for its rules. A failed request gives a null value, whose size is 0, so
  // the check below also catches a core that does not answer.
  const auto rules_of_core = [&] {
    auto sent = core::api::core_api_request(manager->api_client(), "GET", "/rules").send();
    return sent ? Json::parse(sent->body)["rules"] : Json();
  };
  const std::size_t rules_before = rules_of_core().size();
  ASSERT_GT(rules_before, 0u);

  // Saving custom rules regenerates runtime.yaml and has the core load it.
  auto saved = save_custom_rules({{"DOMAIN,example.com,DIRECT"}, {}, {}});
  ASSERT_TRUE(saved) << page_text(saved.error());
  // One rule was saved, so the core must report exactly one more than before. This shows that the
  // new text was loaded and not merely accepted.
  EXPECT_EQ(rules_of_core().size(), rules_before + 1);
  auto reloaded = force_reload_config();
  EXPECT_TRUE(reloaded) << page_text(reloaded.error());
  reloaded = reload_config();
  EXPECT_TRUE(reloaded) << page_text(reloaded.error());

  // Each went as the file's text: the core reads no file of the user's.
  std::vector<Json> puts;
  for (const Json& r : requests()) {
    // Compares the path without the query, so the forced reload with its "?force=true" is counted
    // too.
    if (r["method"] == "PUT" && r["path"] == "/configs") {
      puts.push_back(Json::parse(r["body"].get<std::string>()));
    }
  }
  // One from saving the rules, one from the forced reload and one from the plain reload.
  ASSERT_EQ(puts.size(), 3u);
  for (const Json& body : puts) {
    EXPECT_EQ(body["path"], "");
    EXPECT_NE(body["payload"].get<std::string>().find("DOMAIN,example.com,DIRECT"),
              std::string::npos);
  }

  // Stopped while the service is still installed. The guard above removes it at the end of this
  // scope, before TearDown makes its own attempt, which would then no longer reach this core.
  ASSERT_TRUE(stop_core(state_));
  fs::remove(*core::custom_rules_path());
  for (const char* name : {"runtime.yaml", "sub.yaml"}) fs::remove(data_dir_ / name);
}

TEST_F(CoreCommandsTest, TenConcurrentStartsLeaveOneCore) {
  // Counted from ten threads at once, hence atomic. The checks with ASSERT and EXPECT stay on the
  // main thread.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] { ok += start_core(state_) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  // None of the callers may fail just because another got there first; the single process is
  // checked apart from that.
  EXPECT_EQ(ok.load(), 10);
  auto alive = children_running(standin());
  ASSERT_EQ(alive.size(), 1u);
  // The one living process must also be the one the manager knows, as it could not stop another.
  EXPECT_EQ(core::core_manager()->child_pid(), alive[0]);
  ASSERT_TRUE(stop_core(state_));
  EXPECT_TRUE(children_running(standin()).empty());
}

TEST_F(CoreCommandsTest, RestartReplacesTheRunningCore) {
  ASSERT_TRUE(start_core(state_));
  pid_t first = *core::core_manager()->child_pid();
  // Cleared by hand, so that the flag found set below was set by the restart and not left over
  // from the start.
  state_.set_connected(false);
  auto restarted = restart_core(state_);
  ASSERT_TRUE(restarted) << page_text(restarted.error());
  EXPECT_EQ((*restarted)["running"], true);
  EXPECT_TRUE(state_.is_connected());
  // The old process has to be gone and reaped, so the restart did not merely start a second one
  // beside it.
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(children_running(standin()).size(), 1u);
}

TEST_F(CoreCommandsTest, CoreThatExitsAtOnceReportsItsExitCode) {
  ScopedEnv exit_code("STANDIN_CORE_EXIT_CODE", "3");
  LogCapture logs;
  auto started = start_core(state_);
  ASSERT_FALSE(started);
  Json record = wrapped_record(page_text(started.error()));
  // The command wraps the failure in E3003, so the exit code is looked for in the log, and below
  // in the manager's own error.
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_TRUE(logs.any_contains("(exit_code=3, hex=0x00000003)"));
  EXPECT_TRUE(logs.contains("Mihomo core failed to start: " + px::AppError::e3001(3).reason()));
  EXPECT_FALSE(state_.is_connected());
  EXPECT_TRUE(children_running(standin()).empty());

  // Calls the manager without the command around it, to see the error before it is wrapped: E3001
  // with the exit code 3 still attached.
  auto direct = core::core_manager()->start_process(standin(), config_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code(), px::ErrorCode::E3001);
  EXPECT_EQ(direct.error().exit_code(), 3);
}

TEST_F(CoreCommandsTest, SilentControllerFailsTheStartAndLeavesNoProcess) {
  // The process runs but its controller does not listen, which differs from a core that exits:
  // here there is something left to clean up.
  ScopedEnv silent("STANDIN_CORE_NO_LISTEN", "1");
  // Drops the pauses between readiness polls, so the start gives up without the usual waiting.
  // TearDown turns them on again.
  test_support::TestCoreParts::get().skip_ready_pauses(true);
  auto started = start_core(state_);
  ASSERT_FALSE(started);
  EXPECT_EQ(wrapped_record(page_text(started.error()))["code"], "E3003");
  auto direct = core::core_manager()->start_process(standin(), config_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code(), px::ErrorCode::E3002);
  // Two starts have failed by now, and neither may leave its process behind.
  EXPECT_TRUE(children_running(standin()).empty());
  EXPECT_EQ(get_core_status()["running"], false);
}

TEST_F(CoreCommandsTest, ValidateConfigPassesOrShowsTheCoresComplaint) {
  auto valid = validate_config();
  ASSERT_TRUE(valid) << page_text(valid.error());
  EXPECT_EQ(*valid, "配置验证通过");

  // The key is known and the value is not, so the file is valid YAML and the complaint has to come
  // from the core.
  write_config("mode: bogus\n");
  auto invalid = validate_config();
  ASSERT_FALSE(invalid);
  const std::string verdict = page_text(invalid.error());
  // The fixed prefix comes from the command and the rest from the core's output, so the two are
  // checked separately.
  EXPECT_TRUE(verdict.starts_with("配置文件验证失败: ")) << verdict;
  EXPECT_NE(verdict.find("invalid mode: bogus"), std::string::npos) << verdict;

  // The same check keeps a broken file from the core: no start, no reload.
  auto started = start_core(state_);
  ASSERT_FALSE(started);
  const std::string refusal = page_text(started.error());
  EXPECT_TRUE(refusal.starts_with("配置文件验证失败: ")) << refusal;
  EXPECT_NE(refusal.find("invalid mode: bogus"), std::string::npos);
  EXPECT_TRUE(children_running(standin()).empty());
}

TEST_F(CoreCommandsTest, MissingCoreIsReportedWithoutStartingAnything) {
  fs::remove(standin());
  auto valid = validate_config();
  ASSERT_FALSE(valid);
  EXPECT_EQ(page_text(valid.error()), px::AppError::e1002().display());
  auto started = start_core(state_);
  ASSERT_FALSE(started);
  // The start reports the missing core inside an E3003 record, while validate_config above shows
  // the E1002 text directly. The expected message is built from the error types, so the wording is
  // not repeated here.
  EXPECT_EQ(wrapped_record(page_text(started.error()))["message"],
            px::AppError::e3003(px::AppError::e1002().display()).message());
}

TEST_F(CoreCommandsTest, ReloadWithoutACoreFailsAfterTheCheck) {
  core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  LogCapture logs;
  auto reloaded = reload_config();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(wrapped_record(page_text(reloaded.error()))["code"], "E3003");
  // Shows how far the reload got: the file was checked and accepted, and the failure came from the
  // request after it. The success line must then be absent.
  EXPECT_TRUE(logs.contains("Config validation passed ✓"));
  EXPECT_FALSE(logs.contains("Mihomo config reloaded"));
}

// Commands that read the controller, with the manager aimed at a fake one.
class ControllerCommandsTest : public CoreCommandsTest {
 protected:
  // Has to be called again after a start, since starting a core points the manager at the port in
  // the configuration file.
  void aim_at_fake() { core::core_manager()->set_api_endpoint(fake_.base_url(), std::nullopt); }
  FakeController fake_;
};

TEST_F(ControllerCommandsTest, WaitApiReadyPollsUntilTheControllerAnswers) {
  aim_at_fake();
  // An answer with an error status does not count as ready, although the controller was reached.
  fake_.reply("GET /version", 503);
  auto started = std::chrono::steady_clock::now();
  // A limit of 0 still allows one poll; the count below fixes that it is exactly one.
  EXPECT_FALSE(wait_api_ready(0));
  EXPECT_EQ(fake_.count("GET", "/version"), 1u);

  // The controller answers only after a few more polls; the limit is far
  // beyond that, so returning before it shows the wait ended at the answer.
  std::thread later([&] {
    // The poll above counts as the first, so this waits for at least two more before the version
    // is answered.
    EXPECT_TRUE(test_support::eventually([&] { return fake_.count("GET", "/version") >= 3; }));
    fake_.answer_version();
  });
  constexpr auto limit = std::chrono::minutes(10);
  started = std::chrono::steady_clock::now();
  // The command takes milliseconds, so ten minutes are passed as 600000.
  EXPECT_TRUE(wait_api_ready(static_cast<std::uint64_t>(std::chrono::milliseconds(limit).count())));
  // Joined before the time is checked, because the thread uses fake_ and its own expectation must
  // have finished.
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
  EXPECT_EQ(get_core_version(), "v-test");  // asked even though no core runs
  EXPECT_FALSE(check_core_alive());         // not asked: no core runs
}

TEST_F(ControllerCommandsTest, FastestNodeReadsTheUrlTestGroupsPick) {
  // Null without a running core, and the controller is not asked.
  aim_at_fake();
  // With no core running the result is a null value and not an error.
  EXPECT_EQ(get_fastest_node().value(), Json(nullptr));
  EXPECT_EQ(fake_.count("GET", "/proxies"), 0u);

  ASSERT_TRUE(start_core(state_));
  aim_at_fake();
  // Entries as the controller writes them: name, type and history always.
  auto entry = [](const char* name, const char* type, std::vector<int> delays,
                  const char* now = nullptr) {
    // The delays become history entries in the order given, so the last one is the newest. The
    // member now is left out when no pick is passed, which is not the same as an empty pick.
    Json history = Json::array();
    for (int d : delays) history.push_back({{"time", "2026-12-15T10:00:00.000Z"}, {"delay", d}});
    Json e{{"name", name}, {"type", type}, {"udp", true}, {"history", history}};
    if (now) e["now"] = now;
    return e;
  };
  struct Case {
    const char* name;
    Json proxies;
    Json expected;
  };
  // Three spellings of the group type are accepted: "URLTest", "url-test" and "urltest". The delay
  // is the last in the picked node's history, so 1, 2, 3 gives 3. If the pick is not among the
  // proxies, the group's own history is used instead, and 4, 7 gives 7. A picked node with an
  // empty history gives a null delay and does not fall back to the group's 5.
  const Case cases[] = {
      {"picks the node's last delay",
       {{"auto", entry("auto", "URLTest", {9}, "hk")},
        {"hk", entry("hk", "Shadowsocks", {1, 2, 3})}},
       Json{{"name", "hk"}, {"delay", 3}, {"group", "auto"}}},
      {"group without a pick is skipped", {{"auto", entry("auto", "url-test", {})}}, Json(nullptr)},
      {"other group types never answer",
       {{"sel", entry("sel", "Selector", {}, "hk")},
        {"fb", entry("fb", "Fallback", {5}, "hk")},
        {"hk", entry("hk", "Vmess", {5})}},
       Json(nullptr)},
      {"empty history gives null",
       {{"auto", entry("auto", "urltest", {5}, "hk")}, {"hk", entry("hk", "Vmess", {})}},
       Json{{"name", "hk"}, {"delay", nullptr}, {"group", "auto"}}},
      {"unknown pick uses the group's own history",
       {{"auto", entry("auto", "URLTest", {4, 7}, "gone")}, {"hk", entry("hk", "Vmess", {1})}},
       Json{{"name", "gone"}, {"delay", 7}, {"group", "auto"}}},
      {"an empty pick still qualifies",
       {{"auto", entry("auto", "URLTest", {4, 7}, "")}},
       Json{{"name", ""}, {"delay", 7}, {"group", "auto"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply("GET /proxies", 200, Json{{"proxies", c.proxies}}.dump());
    auto node = get_fastest_node();
    ASSERT_TRUE(node) << page_text(node.error());
    // Compared as text, so the order name, delay, group counts as well.
    EXPECT_EQ(node->dump(), c.expected.dump());
  }

  // The request succeeds and the body cannot be read, so this is a different failure from the
  // closed endpoint below.
  fake_.reply("GET /proxies", 200, "not json");
  auto bad = get_fastest_node();
  ASSERT_FALSE(bad);
  EXPECT_EQ(wrapped_record(page_text(bad.error()))["code"], "E3003");
  core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  EXPECT_FALSE(get_fastest_node());
}

// The test run against small scripts that play a core's "-t".
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::make_temp_dir("config check");  // a space the check must quote
    // A directory with a space of its own, so the -d and -f arguments both contain spaces and
    // would fall apart if passed through a shell unquoted.
    config_ = root_ / "with space" / "c.yaml";
    fs::create_directories(config_.parent_path());
    std::ofstream(config_) << "mode: rule\n";
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes a script that first notes its arguments, one to a line, and then runs the given body.
  // The name is counted up, so a test can make several. The args file is overwritten by each run
  // and in the end holds the arguments of the last one.
  fs::path script(const std::string& body) {
    fs::path p = root_ / ("core" + std::to_string(n_++));
    std::ofstream(p) << "#!/bin/sh\n"
                     << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                     << (root_ / "args").string() << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path root_;
  fs::path config_;
  int n_ = 0;
};

TEST_F(ConfigCheckTest, OutcomesOfTheTestRun) {
  struct Case {
    const char* body;
    // The exact error text expected; no value means the check has to pass.
    std::optional<std::string> failure;
  };
  // Output on a successful run is ignored. On failure the text is trimmed, and standard output is
  // used when standard error holds nothing but blanks. Without any output the exit code is shown,
  // or None when a signal ended the script. The octal 377 is the byte 0xFF, which comes out as
  // U+FFFD.
  const Case cases[] = {
      {"echo 'warn: x' >&2; exit 0", std::nullopt},
      {"echo '  bad key  '; exit 1", "配置文件验证失败: bad key"},
      {"printf '  \\n \\n' >&2; echo 'from stdout'; exit 1", "配置文件验证失败: from stdout"},
      {"exit 1", "配置文件验证失败 (exit_code=Some(1)，无错误输出)"},
      {"printf 'bad \\377 byte' >&2; exit 2", "配置文件验证失败: bad \xEF\xBF\xBD byte"},
      {"kill -9 $$", "配置文件验证失败 (exit_code=None，无错误输出)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = run_core_config_check(script(c.body), config_);
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
  // Read after the loop, so these are the arguments of the last script. Five lines and not more
  // show that the paths with spaces arrived whole.
  std::istringstream args(test_support::read_text(root_ / "args"));
  std::vector<std::string> seen;
  for (std::string line; std::getline(args, line);) seen.push_back(line);
  EXPECT_EQ(seen, (std::vector<std::string>{"-t", "-d", config_.parent_path().string(), "-f",
                                            config_.string()}));
}

TEST_F(ConfigCheckTest, FailedLogLineCountsRawBytes) {
  struct Case {
    const char* body;
    std::string counts;
  };
  // In the second row 'a\377' is two bytes long, while its repaired form takes four, one for "a"
  // and three for U+FFFD. The count has to be 2, so it must be taken before the repair.
  const Case cases[] = {
      {"exit 1", "stderr_len=0, stdout_len=0, detail="},
      // Bytes that are not UTF-8 count as themselves, not as U+FFFD.
      {"printf 'a\\377' >&2; exit 1", "stderr_len=2, stdout_len=0, detail=a\xEF\xBF\xBD"},
      // Far more than the check keeps of a stream: all of it counts.
      {"head -c 3000000 /dev/zero | tr '\\0' x >&2; printf 'out'; exit 1",
       "stderr_len=3000000, stdout_len=3, detail=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture logs;
    ASSERT_FALSE(run_core_config_check(script(c.body), config_));
    // Compared as the beginning of the line's tail, because the detail of the large case goes on
    // after its first "x".
    const std::string prefix = "Config validation FAILED: exit_code=Some(1), " + c.counts;
    EXPECT_TRUE(logs.any_contains(prefix)) << prefix;
  }
}

TEST_F(ConfigCheckTest, MissingCoreAndHangingCore) {
  // The program cannot be run at all, which has a prefix of its own, so it is not taken for a
  // verdict on the configuration.
  auto missing = run_core_config_check(root_ / "nope", config_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("配置验证执行失败: ")) << missing.error();

  // Taken without an executable, so an unreaped child counts as well. Comparing before and after
  // allows for children that other parts of the binary may have.
  const std::vector<pid_t> before = children_running(std::nullopt);
  // With exec the shell is replaced by sleep, so the process being timed is the one the check
  // started and no grandchild is left. The limit of 200 ms is far below the 30 seconds it would
  // sleep.
  auto timed_out = run_core_config_check(script("exec sleep 30"), config_, 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "配置验证超时 (10s)，核心可能异常");
  // Nothing is left running, however far the script got before the limit (a
  // pid it wrote itself would be missing when the limit came first).
  EXPECT_EQ(children_running(std::nullopt), before);
}

}  // namespace
}  // namespace pexora::commands
