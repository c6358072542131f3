// The stand-in proxy core, run as a child process the way the desktop program
// runs the real one: its test mode, its controller, its loopback inbound and
// the knobs the other tests steer it with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/peer_server.h"
#include "support/ports.h"
#include "support/temp_files.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;
using pexora::test_support::ChildOptions;
using pexora::test_support::ChildProcess;
using pexora::test_support::Finished;

constexpr const char* kSecret = "s3cret-token";
// Ends a wait only when something hangs; never reached by a passing run.
constexpr std::chrono::seconds kHangLimit{30};

fs::path make_temp_dir() { return pexora::test_support::make_temp_dir("standin-core"); }
using pexora::test_support::read_text;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int free_port() {
  const std::uint16_t port = pexora::test_support::free_loopback_port();
  EXPECT_NE(port, 0) << "no free loopback port";
  return port;
}

// True when something listens on the loopback port.
bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Sends raw HTTP over a Unix socket and reads until the server closes.
std::string unix_exchange(const fs::path& path, std::string_view request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::copy(text.begin(), text.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed: " + std::string(std::strerror(errno));
  }
  timeval timeout{kHangLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs the stand-in to its end (killed after the hang limit), collecting both
// outputs; knobs of the test's own environment are left out.
Finished run_core(const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv = {PX_STANDIN_CORE};
  argv.insert(argv.end(), args.begin(), args.end());
  return pexora::test_support::run_to_end(
      {.argv = std::move(argv), .env = env, .env_drop_prefixes = {"STANDIN_CORE_"}}, kHangLimit);
}

std::string fixture(const char* name) {
  return read_text(fs::path(PX_STANDIN_FIXTURES) / name);
}

// One running stand-in on free ports, with its configuration and state in a
// directory of its own.
class RunningCore {
 public:
  struct Options {
    Env env = {};
    bool with_secret = true;
    bool wait_ready = true;
    // The configuration after the port and secret lines; good.yaml when absent.
    std::optional<std::string> yaml = std::nullopt;
    // A (stand-in) country database in the -d directory.
    bool geodata = true;
  };

  explicit RunningCore(Options options) : options_(std::move(options)) {
    dir_ = make_temp_dir();
    state_ = dir_ / "state";
    controller_port_ = free_port();
    mixed_port_ = free_port();
    config_ = dir_ / "config.yaml";
    std::string yaml = "mixed-port: " + std::to_string(mixed_port_) + "\n";
    yaml += "external-controller: 127.0.0.1:" + std::to_string(controller_port_) + "\n";
    if (options_.with_secret) yaml += std::string("secret: ") + kSecret + "\n";
    yaml += options_.yaml.value_or(fixture("good.yaml"));
    write_text(config_, yaml);
    if (options_.geodata) write_text(dir_ / "geoip.metadb", "not parsed by the stand-in");
    Env env = options_.env;
    env.emplace_back("STANDIN_CORE_STATE_DIR", state_.string());
    started_ = Clock::now();
    process_ = std::make_unique<ChildProcess>(
        ChildOptions{.argv = {PX_STANDIN_CORE, "-d", dir_.string(), "-f", config_.string()},
                     .env = std::move(env),
                     .env_drop_prefixes = {"STANDIN_CORE_"},
                     .out = ChildOptions::Output::Capture,
                     .err = ChildOptions::Output::Capture,
                     .stop_signal = SIGKILL});
    if (options_.wait_ready) {
      EXPECT_TRUE(wait_ready(kHangLimit)) << stdout_text();
    }
  }

  ~RunningCore() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RunningCore(const RunningCore&) = delete;
  RunningCore& operator=(const RunningCore&) = delete;

  // True once the controller answers anything.
  bool wait_ready(std::chrono::milliseconds limit) {
    return pexora::test_support::eventually([&] { return answers(); }, limit);
  }

  // The core opens its inbound ports on its main thread after the controller
  // already answers: true once the mixed port's listening line is out (it
  // comes after the port listens).
  bool wait_inbound() {
    const std::string line =
        "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed_port_);
    return pexora::test_support::eventually([&] { return stdout_shows(line); });
  }

  bool answers() {
    httplib::Client probe("127.0.0.1", controller_port_);
    probe.set_connection_timeout(std::chrono::milliseconds(200));
    return static_cast<bool>(probe.Get("/version"));
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", controller_port_);
    c.set_connection_timeout(kHangLimit);
    c.set_read_timeout(kHangLimit);
    if (options_.with_secret)
      c.set_default_headers({{"Authorization", std::string("Bearer ") + kSecret}});
    return c;
  }

  json get_json(const std::string& path, int expected_status = 200) const {
    auto c = client();
    auto res = c.Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    EXPECT_EQ(res->status, expected_status) << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  void write_knobs(const json& knobs) const {
    fs::create_directories(state_);
    write_text(state_ / "knobs.json.tmp", knobs.dump());
    fs::rename(state_ / "knobs.json.tmp", state_ / "knobs.json");
  }

  // SIGTERM, then the raw wait status.
  std::optional<int> terminate() { return stop_with(SIGTERM); }

  std::optional<int> stop_with(int signal) { return process_->stop(signal, kHangLimit); }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_->wait(limit); }

  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream lines(read_text(state_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  std::string stdout_text() const { return process_->out(); }
  std::string stderr_text() const { return process_->err(); }
  bool stdout_shows(const std::string& part) const {
    return stdout_text().find(part) != std::string::npos;
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& state() const { return state_; }
  const fs::path& config() const { return config_; }
  int controller_port() const { return controller_port_; }
  int mixed_port() const { return mixed_port_; }
  pid_t pid() const { return process_->pid(); }
  Clock::time_point started() const { return started_; }

 private:
  Options options_;
  fs::path dir_;
  fs::path state_;
  fs::path config_;
  int controller_port_ = 0;
  int mixed_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  Clock::time_point started_;
};

// ---------------------------------------------------------------------------
// Test mode

class StandinCoreCheck : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  Finished check(const std::string& yaml, const Env& env = {}) { return check_in(dir_, yaml, env); }

  // The file in dir_, and home given with -d.
  Finished check_in(const fs::path& home, const std::string& yaml, const Env& env = {}) {
    const fs::path file = dir_ / "config.yaml";
    write_text(file, yaml);
    return run_core({"-t", "-d", home.string(), "-f", file.string()}, env);
  }

  std::string failed_line() const {
    return "configuration file " + (dir_ / "config.yaml").string() + " test failed\n";
  }

  fs::path dir_;
};

TEST_F(StandinCoreCheck, AcceptsTheFixture) {
  write_text(dir_ / "geoip.metadb", "x");  // its GEOIP rule needs the database
  const auto result = check(fixture("good.yaml"));
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "configuration file " + (dir_ / "config.yaml").string() + " test is successful\n");
}

TEST_F(StandinCoreCheck, RefusesEachFault) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "configuration file is empty"},
      {"not a mapping", "- a\n- b\n", "cannot unmarshal !!seq"},
      {"syntax error", "port: [1, 2\n", "yaml: line"},
      {"repeated key", "mode: rule\nmode: global\n", "yaml: line 2: mapping key"},
      {"port out of range", "mixed-port: 70000\n", "mixed-port: invalid port 70000"},
      {"port not a number", "socks-port: abc\n", "socks-port: invalid port abc"},
      {"negative port", "tproxy-port: -1\n", "tproxy-port: invalid port -1"},
      {"controller without port", "external-controller: localhost\n",
       "external-controller: invalid address"},
      {"controller port range", "external-controller: 127.0.0.1:0\n",
       "external-controller: invalid address"},
      {"unknown mode", "mode: fast\n", "invalid mode: fast"},
      {"log level warn", "log-level: warn\n", "invalid log-level: warn"},
      {"log level trace", "log-level: TRACE\n", "invalid log-level: trace"},
      {"unix controller not a text", "external-controller-unix: [a]\n",
       "cannot unmarshal !!seq into string (external-controller-unix)"},
      {"fallback filter geoip not a bool", "dns:\n  fallback-filter: {geoip: maybe}\n",
       "cannot unmarshal `maybe` into bool (geoip)"},
      {"dns not a mapping", "dns: [1]\n", "dns: must be a mapping"},
      {"proxies not a list", "proxies: {a: 1}\n", "proxies: must be a list"},
      {"proxy not a mapping", "proxies: [a]\n", "proxy 0: must be a mapping"},
      {"proxy without server", "proxies:\n  - {name: a, type: ss, port: 1}\n",
       "proxy 0: missing server"},
      {"proxy without name", "proxies:\n  - {type: ss, server: s, port: 1}\n",
       "proxy 0: missing name"},
      {"proxy port zero", "proxies:\n  - {name: a, type: ss, server: s, port: 0}\n",
       "proxy 0: invalid port 0"},
      {"proxy type unknown", "proxies:\n  - {name: a, type: foo, server: s, port: 1}\n",
       "proxy 0: unsupport proxy type: foo"},
      {"proxy name repeated",
       "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n"
       "  - {name: a, type: ss, server: t, port: 2}\n",
       "proxy a is the duplicate name"},
      {"group type unknown", "proxy-groups:\n  - {name: G, type: random, proxies: [DIRECT]}\n",
       "proxy group[0]: 'G': unsupported group type: random"},
      {"group member unknown", "proxy-groups:\n  - {name: G, type: select, proxies: [nope]}\n",
       "proxy group[0]: 'G': proxy 'nope' not found"},
      {"group without members", "proxy-groups:\n  - {name: G, type: select}\n",
       "`use` or `proxies` missing"},
      {"group loop",
       "proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n"
       "  - {name: B, type: select, proxies: [A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B A]"},
      {"rule type unknown", "rules: ['FOO,x,DIRECT']\n",
       "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
      {"rule target unknown", "rules: ['DOMAIN,a.com,DIRECT', 'MATCH,Nope']\n",
       "rules[1] [MATCH,Nope] error: proxy [Nope] not found"},
      {"rule without target", "rules: ['DOMAIN,example.com']\n", "format invalid"},
      {"match with payload", "rules: ['MATCH,x,DIRECT']\n", "format invalid"},
      {"bad cidr", "rules: ['IP-CIDR,10.0.0.300/8,DIRECT']\n", "payloadRule error"},
      {"bad port range", "rules: ['DST-PORT,90-80,DIRECT']\n", "payloadRule error"},
      {"unknown rule set", "rules: ['RULE-SET,ads,REJECT']\n", "rule set [ads] not found"},
      {"logic rule unbalanced", "rules: ['AND,((DOMAIN,a),(FOO,b)),DIRECT']\n",
       "logic rule payload invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = check(c.yaml);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find(c.fault), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("configuration file " + (dir_ / "config.yaml").string() + " test failed\n"),
        std::string::npos)
        << result.out;
  }
}

TEST_F(StandinCoreCheck, KnobsShapeTheTestRun) {
  // Output on stderr, for the caller that prefers it.
  auto result = check("mode: fast\n", {{"STANDIN_CORE_TEST_OUTPUT", "stderr"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("invalid mode: fast"), std::string::npos) << result.err;

  result = check("mode: fast\n", {{"STANDIN_CORE_TEST_OUTPUT", "none"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out + result.err, "");

  result = check("mode: rule\n", {{"STANDIN_CORE_TEST_DELAY_MS", "300"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(result.took.count(), 300);

  // geosite.dat is looked for in the -d directory only when asked to.
  const std::string geo = "rules: ['GEOSITE,cn,DIRECT']\n";
  const Env strict = {{"STANDIN_CORE_REQUIRE_GEODATA", "1"}};
  EXPECT_EQ(check(geo).exit_code, 0);
  result = check(geo, strict);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("can't initial GeoSite"), std::string::npos) << result.out;
  write_text(dir_ / "geosite.dat", "x");
  EXPECT_EQ(check(geo, strict).exit_code, 0);
}

TEST_F(StandinCoreCheck, CountryDatabaseComesFromTheHomeDirectory) {
  struct Case {
    const char* what;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> files;  // in the -d directory
    Env env;
    std::string fault;  // the error line's message; empty when accepted
  };
  const std::string rule = "rules: ['GEOIP,CN,DIRECT']\n";
  const std::string filter =
      "dns:\n  fallback: [tls://1.1.1.1]\n  fallback-filter:\n    geoip: true\n";
  const std::string missing = "rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: ";
  const std::vector<Case> cases = {
      {"GEOIP rule", rule, {}, {}, missing},
      {"source GEOIP rule",
       "rules: ['SRC-GEOIP,cn,DIRECT']\n",
       {},
       {},
       "rules[0] [SRC-GEOIP,cn,DIRECT] error: can't download MMDB: "},
      {"GEOIP inside a logic rule",
       "rules: ['AND,((NETWORK,TCP),(GEOIP,JP)),DIRECT']\n",
       {},
       {},
       "rules[0] [AND,((NETWORK,TCP),(GEOIP,JP)),DIRECT] error: can't download MMDB: "},
      {"DNS fallback filter",
       filter,
       {},
       {},
       "load GeoIP dns fallback filter error, can't download MMDB: "},
      {"empty database", rule, {{"geoip.metadb", ""}}, {}, missing},
      {"an empty Country.mmdb is the one opened",
       rule,
       {{"Country.mmdb", ""}, {"geoip.metadb", "x"}},
       {},
       missing},
      {"database present", rule + filter, {{"geoip.metadb", "x"}}, {}, ""},
      {"Country.mmdb in any letter case", rule, {{"country.MMDB", "x"}}, {}, ""},
      {"GEOIP,LAN", "rules: ['GEOIP,lan,DIRECT']\n", {}, {}, ""},
      {"filter off", "dns:\n  fallback-filter:\n    geoip: false\n", {}, {}, ""},
      {"check turned off", rule + filter, {}, {{"STANDIN_CORE_NO_GEODATA_CHECK", "1"}}, ""},
  };
  // A database beside the file does not count: only the -d directory does.
  write_text(dir_ / "geoip.metadb", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = make_temp_dir();
    for (const auto& [name, content] : c.files) write_text(home / name, content);
    const auto result = check_in(home, c.yaml, c.env);
    if (c.fault.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.out;
      EXPECT_TRUE(result.out.ends_with("test is successful\n")) << result.out;
    } else {
      EXPECT_EQ(result.exit_code, 1) << result.out;
      EXPECT_NE(result.out.find("level=error msg=\"" + c.fault), std::string::npos) << result.out;
      EXPECT_TRUE(result.out.ends_with(failed_line())) << result.out;
    }
    EXPECT_EQ(result.err, "");
    fs::remove_all(home);
  }
}

TEST_F(StandinCoreCheck, IgnoresKeysItHasNoUseFor) {
  const auto result = check(
      "mixin: {mode: global, dns: {enable: true}}\n"
      "external-controller-unix: mihomo.sock\n"
      "external-controller-pipe: \\\\.\\pipe\\mihomo\n"
      "external-controller-tls: 127.0.0.1:9443\n"
      "external-ui: ui\n"
      "external-ui-url: https://example.invalid/ui.zip\n"
      "some-future-key: [1, {a: b}]\n"
      "rules: ['MATCH,DIRECT']\n");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  // The check opens no controller.
  EXPECT_FALSE(fs::exists(dir_ / "mihomo.sock"));
}

TEST(StandinCoreCommandLine, VersionFlagsAndMissingFile) {
  auto result = run_core({"-v"}, {{"STANDIN_CORE_VERSION", "v9.9.9"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("Mihomo Meta v9.9.9"), std::string::npos) << result.out;

  result = run_core({"-t", "-x"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("flag provided but not defined: -x"), std::string::npos);

  result = run_core({"-t", "-d"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("flag needs an argument: -d"), std::string::npos);

  const pexora::test_support::TempDir temp("standin-core");
  const fs::path missing = temp.path() / "missing" / "none.yaml";
  result = run_core({"-t", "-d", missing.parent_path().string(), "-f", missing.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("no such file or directory"), std::string::npos) << result.out;

  // Run mode refuses the same way, before it opens anything.
  result = run_core({"-d", missing.parent_path().string(), "-f", missing.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Parse config error"), std::string::npos) << result.out;
}

TEST(StandinCoreCommandLine, RunRefusesBeforeTheControllerComesUp) {
  struct Case {
    std::string yaml;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"log-level: warn\n", "invalid log-level: warn"},
      {"log-level: trace\n", "invalid log-level: trace"},
      {"rules: ['GEOIP,CN,DIRECT']\n", "rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB"},
      {"dns:\n  fallback-filter:\n    geoip: true\n", "load GeoIP dns fallback filter error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const fs::path dir = make_temp_dir();
    const fs::path file = dir / "config.yaml";
    write_text(file,
               "external-controller: 127.0.0.1:" + std::to_string(free_port()) + "\n" + c.yaml);
    // A run that wrongly went on would only end at the hang limit.
    const auto result = run_core({"-d", dir.string(), "-f", file.string()});
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find("level=fatal msg=\"Parse config error: " + c.fault),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("RESTful API listening"), std::string::npos) << result.out;
    fs::remove_all(dir);
  }
}

// ---------------------------------------------------------------------------
// Controller

TEST(StandinCoreController, VersionSecretRequestLogAndCleanStop) {
  RunningCore core({.env = {{"STANDIN_CORE_VERSION", "v1.2.3-test"}}});
  httplib::Client bare("127.0.0.1", core.controller_port());
  auto res = bare.Get("/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json::parse(res->body), json({{"message", "Unauthorized"}}));
  res = bare.Get("/version", {{"Authorization", "Bearer wrong"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  EXPECT_EQ(core.get_json("/version"), json({{"meta", true}, {"version", "v1.2.3-test"}}));

  const auto log = core.requests();
  ASSERT_GE(log.size(), 3u);
  const auto& last = log.back();
  EXPECT_EQ(last["method"], "GET");
  EXPECT_EQ(last["path"], "/version");
  EXPECT_EQ(last["has_auth"], true);
  EXPECT_EQ(last["auth_ok"], true);
  EXPECT_EQ(log[log.size() - 3]["has_auth"], false);
  EXPECT_EQ(read_text(core.state() / "requests.jsonl").find(kSecret), std::string::npos);

  const json argv = json::parse(read_text(core.state() / "argv.json"));
  EXPECT_EQ(argv["pid"], core.pid());
  EXPECT_EQ(argv["argv"].size(), 5u);
  EXPECT_EQ(argv["argv"][1], "-d");
  EXPECT_EQ(argv["argv"][3], "-f");
  EXPECT_EQ(argv["argv"][4], core.config().string());

  // The controller opens first; the inbound follows, as in the real core.
  const std::string mixed_line =
      "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(core.mixed_port());
  ASSERT_TRUE(pexora::test_support::eventually([&] { return core.stdout_shows(mixed_line); }));
  const std::string out = core.stdout_text();
  EXPECT_NE(out.find("Start initial configuration in progress"), std::string::npos);
  const auto controller_at =
      out.find("RESTful API listening at: 127.0.0.1:" + std::to_string(core.controller_port()));
  ASSERT_NE(controller_at, std::string::npos) << out;
  EXPECT_LT(controller_at, out.find(mixed_line)) << out;

  const auto status = core.terminate();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(StandinCoreController, ProxiesAndSelection) {
  RunningCore core({});
  const json proxies = core.get_json("/proxies")["proxies"];
  for (const char* name : {"HK 01", "JP/02", "US", "Proxy", "Auto", "Hidden", "DIRECT", "REJECT",
                           "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"}) {
    EXPECT_TRUE(proxies.contains(name)) << name;
  }
  EXPECT_EQ(proxies.size(), 12u);
  for (const auto& [name, proxy] : proxies.items()) {
    EXPECT_EQ(proxy["name"], name);
    EXPECT_TRUE(proxy["history"].is_array()) << name;
  }
  EXPECT_EQ(proxies["REJECT-DROP"]["type"], "RejectDrop");
  EXPECT_EQ(proxies["PASS"]["type"], "Pass");
  EXPECT_EQ(proxies["COMPATIBLE"]["type"], "Compatible");
  EXPECT_EQ(core.get_json("/proxies/PASS")["type"], "Pass");
  EXPECT_EQ(proxies["HK 01"]["type"], "Shadowsocks");
  EXPECT_EQ(proxies["HK 01"]["udp"], true);
  EXPECT_EQ(proxies["HK 01"]["history"], json::array());
  EXPECT_FALSE(proxies["HK 01"].contains("all"));
  EXPECT_EQ(proxies["Proxy"]["type"], "Selector");
  EXPECT_EQ(proxies["Proxy"]["all"], json({"Auto", "HK 01", "JP/02", "US", "DIRECT"}));
  EXPECT_EQ(proxies["Proxy"]["now"], "Auto");
  EXPECT_EQ(proxies["Auto"]["type"], "URLTest");
  EXPECT_EQ(proxies["Hidden"]["type"], "Fallback");
  EXPECT_EQ(proxies["Hidden"]["hidden"], true);
  EXPECT_EQ(proxies["Hidden"]["icon"], "https://example.invalid/icon.png");
  EXPECT_EQ(proxies["GLOBAL"]["type"], "Selector");
  EXPECT_EQ(proxies["GLOBAL"]["all"],
            json({"DIRECT", "REJECT", "Proxy", "Auto", "Hidden", "HK 01", "JP/02", "US"}));
  EXPECT_EQ(proxies["DIRECT"]["type"], "Direct");

  // Names arrive percent-encoded, a "/" inside a name included.
  EXPECT_EQ(core.get_json("/proxies/HK%2001")["name"], "HK 01");
  EXPECT_EQ(core.get_json("/proxies/JP%2F02")["type"], "Trojan");
  EXPECT_EQ(core.get_json("/proxies/Nope", 404), json({{"message", "Resource not found"}}));

  auto c = core.client();
  struct Case {
    std::string group;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Proxy", R"({"name":"JP/02"})", 204, ""},
      {"GLOBAL", R"({"name":"Proxy"})", 204, ""},
      {"Nope", R"({"name":"US"})", 404, "Resource not found"},
      {"Auto", R"({"name":"US"})", 400, "Must be a Selector"},
      {"Proxy", R"({"name":"Hidden"})", 400, "Selector update error: proxy not exist"},
      {"Proxy", R"({"nam":"US"})", 400, "Body invalid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.group + " " + k.body);
    auto res = c.Put("/proxies/" + k.group, k.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (!k.message.empty()) {
      EXPECT_EQ(json::parse(res->body)["message"], k.message);
    }
  }
  const json after = core.get_json("/proxies")["proxies"];
  EXPECT_EQ(after["Proxy"]["now"], "JP/02");
  EXPECT_EQ(after["GLOBAL"]["now"], "Proxy");
}

TEST(StandinCoreController, DelayTestsFollowTheKnobs) {
  RunningCore core({.env = {{"STANDIN_CORE_DELAYS", R"({"HK 01": 120, "JP/02": -1, "US": -2})"}}});
  const std::string query = "?url=http%3A%2F%2Fexample.invalid%2Fgenerate_204&timeout=5000";
  EXPECT_EQ(core.get_json("/proxies/HK%2001/delay" + query), json({{"delay", 120}}));
  EXPECT_EQ(core.get_json("/proxies/JP%2F02/delay" + query, 504), json({{"message", "Timeout"}}));
  EXPECT_EQ(core.get_json("/proxies/US/delay" + query, 503),
            json({{"message", "An error occurred in the delay test"}}));
  EXPECT_EQ(core.get_json("/proxies/Nope/delay" + query, 404),
            json({{"message", "Resource not found"}}));
  EXPECT_EQ(core.get_json("/proxies/US/delay?url=x", 400)["message"], "Body invalid");
  // A delay beyond the asked time-out is a time-out.
  EXPECT_EQ(core.get_json("/proxies/HK%2001/delay?url=x&timeout=100", 504)["message"], "Timeout");
  // REJECT-DROP never answers; REJECT fails at once.
  EXPECT_EQ(core.get_json("/proxies/REJECT-DROP/delay" + query, 504)["message"], "Timeout");
  EXPECT_EQ(core.get_json("/proxies/REJECT/delay" + query, 503)["message"],
            "An error occurred in the delay test");

  const json hk = core.get_json("/proxies/HK%2001");
  ASSERT_EQ(hk["history"].size(), 2u);
  EXPECT_EQ(hk["history"][0]["delay"], 120);
  EXPECT_EQ(hk["history"][1]["delay"], 0);
  EXPECT_TRUE(hk["history"][0]["time"].is_string());

  // The group test reports the members that answered.
  EXPECT_EQ(core.get_json("/group/Auto/delay" + query), json({{"HK 01", 120}}));
  EXPECT_EQ(core.get_json("/group/HK%2001/delay" + query, 404),
            json({{"message", "Resource not found"}}));
  EXPECT_EQ(core.get_json("/group/Nope/delay" + query, 404)["message"], "Resource not found");

  // knobs.json takes over while the core runs; the URL test group follows the fastest.
  core.write_knobs({{"delays", {{"HK 01", 300}, {"JP/02", 40}, {"US", 90}}}});
  EXPECT_EQ(core.get_json("/group/Auto/delay" + query),
            json({{"HK 01", 300}, {"JP/02", 40}, {"US", 90}}));
  EXPECT_EQ(core.get_json("/proxies/Auto")["now"], "JP/02");
  core.write_knobs({{"delays", {{"HK 01", -1}, {"JP/02", -1}, {"US", -1}}}});
  EXPECT_EQ(core.get_json("/group/Auto/delay" + query, 504),
            json({{"message", "get delay: all proxies timeout"}}));

  // With delay_sleep the answer really waits.
  core.write_knobs({{"delays", {{"US", 250}}}, {"delay_sleep", true}});
  const auto before = Clock::now();
  EXPECT_EQ(core.get_json("/proxies/US/delay" + query), json({{"delay", 250}}));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(250));
}

TEST(StandinCoreController, DelayTimeOutIsASigned16BitNumber) {
  // A delay of 0 is no answer: the real core reports it as a failure.
  RunningCore core({.env = {{"STANDIN_CORE_DELAYS", R"({"*": 120, "JP/02": 0})"}}});
  const std::string url = "url=http%3A%2F%2Fexample.invalid%2F";
  struct Case {
    std::string target;
    int status;
    json body;
  };
  const json ok = {{"delay", 120}};
  const json bad = {{"message", "Body invalid"}};
  const json timeout = {{"message", "Timeout"}};
  const json all_timeout = {{"message", "get delay: all proxies timeout"}};
  const std::vector<Case> cases = {
      {"/proxies/US/delay?" + url + "&timeout=32767", 200, ok},
      {"/proxies/US/delay?" + url + "&timeout=%2B5000", 200, ok},
      {"/proxies/US/delay?" + url + "&timeout=32768", 400, bad},
      {"/proxies/US/delay?" + url + "&timeout=99999", 400, bad},
      {"/proxies/US/delay?" + url + "&timeout=-32769", 400, bad},
      {"/proxies/US/delay?" + url + "&timeout=abc", 400, bad},
      {"/proxies/US/delay?" + url + "&timeout=1.5", 400, bad},
      {"/proxies/US/delay?" + url + "&timeout=%2B-5", 400, bad},
      {"/proxies/US/delay?" + url + "&timeout=", 400, bad},
      {"/proxies/US/delay?" + url + "&timeout=0", 504, timeout},
      {"/proxies/US/delay?" + url + "&timeout=-5", 504, timeout},
      {"/proxies/US/delay?" + url + "&timeout=119", 504, timeout},
      {"/proxies/US/delay?timeout=5000", 503, {{"message", "An error occurred in the delay test"}}},
      {"/proxies/JP%2F02/delay?" + url + "&timeout=5000",
       503,
       {{"message", "An error occurred in the delay test"}}},
      // The name is looked up first.
      {"/proxies/Nope/delay?" + url + "&timeout=99999", 404, {{"message", "Resource not found"}}},
      // The group's time-out is read as 32 bits.
      {"/group/Auto/delay?" + url + "&timeout=40000", 200, {{"HK 01", 120}, {"US", 120}}},
      {"/group/Auto/delay?" + url + "&timeout=abc", 400, bad},
      {"/group/Auto/delay?" + url + "&timeout=0", 504, all_timeout},
      {"/group/Auto/delay?timeout=5000", 504, all_timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(core.get_json(c.target, c.status), c.body);
  }
  // Refused requests test nothing and leave no history: 2 answers, 3
  // time-outs, 1 failure and 3 group tests did.
  EXPECT_EQ(core.get_json("/proxies/US")["history"].size(), 9u);
}

TEST(StandinCoreController, ConnectionsGrowAndClose) {
  const fs::path scripted = make_temp_dir() / "connections.json";
  const json connection = {{"id", "c1"},
                           {"metadata",
                            {{"network", "tcp"},
                             {"type", "HTTP"},
                             {"sourceIP", "127.0.0.1"},
                             {"destinationIP", "1.2.3.4"},
                             {"sourcePort", "5000"},
                             {"destinationPort", "443"},
                             {"host", "a.example"},
                             {"dnsMode", "normal"}}},
                           {"upload", 10},
                           {"download", 20},
                           {"start", "2025-01-01T00:00:00Z"},
                           {"chains", {"HK 01", "Proxy"}},
                           {"rule", "DomainSuffix"},
                           {"rulePayload", "example"}};
  json second = connection;
  second["id"] = "c2";
  write_text(scripted, json::array({connection, second}).dump());
  RunningCore core({.env = {{"STANDIN_CORE_CONNECTIONS", scripted.string()},
                            {"STANDIN_CORE_UPLOAD_STEP", "100"},
                            {"STANDIN_CORE_DOWNLOAD_STEP", "300"}}});

  const json first = core.get_json("/connections");
  EXPECT_EQ(first["uploadTotal"], 100);
  EXPECT_EQ(first["downloadTotal"], 300);
  EXPECT_TRUE(first["memory"].is_number_unsigned());
  ASSERT_EQ(first["connections"].size(), 2u);
  EXPECT_EQ(first["connections"][0], connection);
  const json next = core.get_json("/connections");
  EXPECT_EQ(next["uploadTotal"], 200);
  EXPECT_EQ(next["downloadTotal"], 600);

  auto c = core.client();
  auto res = c.Delete("/connections/c1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  json now = core.get_json("/connections");
  ASSERT_EQ(now["connections"].size(), 1u);
  EXPECT_EQ(now["connections"][0]["id"], "c2");
  res = c.Delete("/connections");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(core.get_json("/connections")["connections"], json::array());

  // A new script through knobs.json shows up at the next read.
  json fresh = connection;
  fresh["id"] = "c3";
  core.write_knobs({{"connections", json::array({fresh})}, {"upload_step", 0}});
  now = core.get_json("/connections");
  ASSERT_EQ(now["connections"].size(), 1u);
  EXPECT_EQ(now["connections"][0]["id"], "c3");
  EXPECT_EQ(now["uploadTotal"], 400);  // 3 reads at 100, then 0

  // The fail knob gives any route a status of the test's choosing.
  core.write_knobs({{"fail", {{"DELETE /connections", 500}}}});
  res = c.Delete("/connections");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  fs::remove_all(scripted.parent_path());
}

TEST(StandinCoreController, ConfigsPatchAndReload) {
  RunningCore core({});
  json configs = core.get_json("/configs");
  EXPECT_EQ(configs["mixed-port"], core.mixed_port());
  EXPECT_EQ(configs["port"], 0);
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(configs["log-level"], "info");
  EXPECT_EQ(configs["allow-lan"], false);
  EXPECT_EQ(configs["ipv6"], true);
  EXPECT_EQ(configs["tun"]["enable"], false);
  EXPECT_EQ(configs["tun"]["stack"], "gvisor");

  auto c = core.client();
  auto res = c.Patch(
      "/configs", R"({"mode":"Global","log-level":"DEBUG","allow-lan":true,"tun":{"enable":true}})",
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  configs = core.get_json("/configs");
  EXPECT_EQ(configs["mode"], "global");
  EXPECT_EQ(configs["log-level"], "debug");
  EXPECT_EQ(configs["allow-lan"], true);
  // Without root no device can be made: the start fails as in an
  // unprivileged real core; as root the stand-in reports it up. (Its log
  // line reaches us through the pipe, read on a thread of its own: it may
  // come after the reply.)
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(configs["tun"]["enable"], root);
  const std::string tun_line = root ? "msg=\"[TUN] Tun adapter listening at: "
                                    : "level=error msg=\"Start TUN listening error: ";
  EXPECT_TRUE(pexora::test_support::eventually([&] { return core.stdout_shows(tun_line); }))
      << core.stdout_text();
  for (const char* bad : {R"({"mode":"fast"})", R"({"allow-lan":"yes"})", R"({"port":70000})",
                          R"({"log-level":"warn"})", "not json"}) {
    res = c.Patch("/configs", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }

  const json rules = core.get_json("/rules")["rules"];
  ASSERT_EQ(rules.size(), 10u);
  EXPECT_EQ(
      rules[0],
      json(
          {{"type", "DomainSuffix"}, {"payload", "google.com"}, {"proxy", "Proxy"}, {"size", -1}}));
  EXPECT_EQ(rules[9]["type"], "Match");
  EXPECT_EQ(rules[9]["payload"], "");

  // A reload re-runs the checks; a refused file leaves the running one alone.
  const fs::path bad = core.dir() / "bad.yaml";
  write_text(bad, "rules: ['MATCH,Nope']\n");
  res = c.Put("/configs?force=true", json({{"path", bad.string()}, {"payload", ""}}).dump(),
              "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["message"],
            "rules[0] [MATCH,Nope] error: proxy [Nope] not found");
  EXPECT_EQ(core.get_json("/rules")["rules"].size(), 10u);

  const fs::path next = core.dir() / "next.yaml";
  write_text(next, "mixed-port: " + std::to_string(core.mixed_port()) + "\nsecret: " + kSecret +
                       "\nrules: ['DOMAIN,a.example,REJECT', 'DOMAIN-KEYWORD,k\xC3\xA9\"y\\w\ty,DIRECT', "
                       "'MATCH,DIRECT']\n");
  res = c.Put("/configs", json({{"path", next.string()}, {"payload", ""}}).dump(),
              "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  const json reloaded = core.get_json("/rules")["rules"];
  ASSERT_EQ(reloaded.size(), 3u);
  EXPECT_EQ(reloaded[0]["type"], "Domain");
  // texts that need escapes, and text that is not ASCII, come back as written
  EXPECT_EQ(reloaded[1],
            json({{"type", "DomainKeyword"}, {"payload", "k\xC3\xA9\"y\\w\ty"}, {"proxy", "DIRECT"},
                  {"size", -1}}));
  EXPECT_EQ(core.get_json("/configs")["mode"], "rule");
  EXPECT_FALSE(core.get_json("/proxies")["proxies"].contains("HK 01"));

  const auto log = core.requests();
  const auto put = std::find_if(log.begin(), log.end(), [](const json& r) {
    return r["method"] == "PUT" && r["path"] == "/configs" && r["query"].contains("force");
  });
  ASSERT_NE(put, log.end());
  EXPECT_EQ(json::parse((*put)["body"].get<std::string>())["path"], bad.string());
}

TEST(StandinCoreController, ReloadMovesInboundOnlyWhenForcedAndNeverTheController) {
  RunningCore core({});
  ASSERT_TRUE(core.wait_inbound()) << core.stdout_text();
  const int next_mixed = free_port();
  const int next_controller = free_port();
  const fs::path next = core.dir() / "next.yaml";
  write_text(next, "mixed-port: " + std::to_string(next_mixed) +
                       "\nexternal-controller: 127.0.0.1:" + std::to_string(next_controller) +
                       "\nsecret: other-secret\nallow-lan: true\nbind-address: 127.0.0.1\n"
                       "mode: global\nrules: ['MATCH,DIRECT']\n");
  const std::string body = json({{"path", next.string()}, {"payload", ""}}).dump();
  auto c = core.client();

  auto res = c.Put("/configs", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  json configs = core.get_json("/configs");
  EXPECT_EQ(configs["mode"], "global");  // the rest of the file applies
  EXPECT_EQ(core.get_json("/rules")["rules"].size(), 1u);
  EXPECT_EQ(configs["mixed-port"], core.mixed_port());
  EXPECT_EQ(configs["allow-lan"], false);
  EXPECT_EQ(configs["bind-address"], "*");
  EXPECT_TRUE(pexora::test_support::eventually([&] { return port_accepts(core.mixed_port()); }));
  EXPECT_FALSE(port_accepts(next_mixed));

  res = c.Put("/configs?force=true", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  configs = core.get_json("/configs");
  EXPECT_EQ(configs["mixed-port"], next_mixed);
  EXPECT_EQ(configs["allow-lan"], true);
  EXPECT_EQ(configs["bind-address"], "127.0.0.1");
  EXPECT_TRUE(port_accepts(next_mixed));
  EXPECT_FALSE(port_accepts(core.mixed_port()));

  // The controller stays where the process opened it, with its secret.
  EXPECT_FALSE(port_accepts(next_controller));
  EXPECT_EQ(core.get_json("/version")["meta"], true);
  httplib::Client other("127.0.0.1", core.controller_port());
  res = other.Get("/version", {{"Authorization", "Bearer other-secret"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST(StandinCoreController, AReloadReadsAFileOnlyBelowItsHomeOrASafePath) {
  pexora::test_support::TempDir safe("standin-safe");
  pexora::test_support::TempDir outside("standin-outside");
  RunningCore core({.env = {{"SAFE_PATHS", "::" + safe.path().string()}}});
  const std::string home = core.dir().string();
  const fs::path sibling = home + "-sibling";  // named like the home, beside it
  const std::string yaml = "secret: " + std::string(kSecret) + "\nmode: direct\n" +
                           "rules: ['MATCH,DIRECT']\n";
  fs::create_directories(core.dir() / "sub");
  for (const fs::path& dir : {core.dir(), core.dir() / "sub", safe.path(), outside.path(), sibling}) {
    fs::create_directories(dir);
    write_text(dir / "next.yaml", yaml);
  }
  const auto refusal = [&](const std::string& path) {
    return "path is not subpath of home directory or SAFE_PATHS: " + path +
           " \n allowed paths: [" + home + " " + safe.path().string() + "]";
  };
  const std::string escaping = home + "/../" + outside.path().filename().string() + "/next.yaml";
  struct Case {
    const char* what;
    json body;
    std::string refused;  // the message; accepted when empty
  };
  const std::vector<Case> cases = {
      {"in the home", {{"path", home + "/next.yaml"}, {"payload", ""}}, ""},
      {"below it, with dots", {{"path", home + "/./sub/../sub//next.yaml"}}, ""},
      {"in a SAFE_PATHS folder", {{"path", (safe.path() / "next.yaml").string()}}, ""},
      {"elsewhere", {{"path", (outside.path() / "next.yaml").string()}, {"payload", ""}},
       refusal((outside.path() / "next.yaml").string())},
      {"out of the home by ..", {{"path", escaping}}, refusal(escaping)},
      {"beside the home", {{"path", (sibling / "next.yaml").string()}},
       refusal((sibling / "next.yaml").string())},
      {"relative", {{"path", "next.yaml"}}, "path is not a absolute path"},
      {"text, whatever the path", {{"path", (outside.path() / "x").string()}, {"payload", yaml}},
       ""},
      {"text is checked as a file is", {{"path", ""}, {"payload", "rules: ['MATCH,Nope']\n"}},
       "rules[0] [MATCH,Nope] error: proxy [Nope] not found"},
  };
  auto c = core.client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    auto patched = c.Patch("/configs", R"({"mode":"rule"})", "application/json");
    ASSERT_TRUE(patched);
    ASSERT_EQ(patched->status, 204);
    auto res = c.Put("/configs", test.body.dump(), "application/json");
    ASSERT_TRUE(res);
    if (test.refused.empty()) {
      EXPECT_EQ(res->status, 204) << res->body;
      EXPECT_EQ(core.get_json("/configs")["mode"], "direct");
    } else {
      EXPECT_EQ(res->status, 400);
      EXPECT_EQ(json::parse(res->body, nullptr, false)["message"], test.refused);
      EXPECT_EQ(core.get_json("/configs")["mode"], "rule");  // a refusal changes nothing
    }
  }
  fs::remove_all(sibling);
}

TEST(StandinCoreController, NamesAreDecodedTwiceAsByTheRealRouter) {
  RunningCore core({.yaml = "proxies:\n"
                            "  - {name: 'x%41y', type: socks5, server: a.invalid, port: 1}\n"
                            "  - {name: xAy, type: http, server: b.invalid, port: 2}\n"
                            "  - {name: '100%', type: trojan, server: c.invalid, port: 3, "
                            "password: p}\n"
                            "  - {name: JP/02, type: ssh, server: d.invalid, port: 4}\n"
                            "proxy-groups:\n"
                            "  - {name: 'G%41', type: select, proxies: ['x%41y', xAy]}\n"
                            "rules: ['MATCH,DIRECT']\n"});
  auto c = core.client();
  c.set_url_encode(false);
  struct Case {
    std::string target;
    int status;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/proxies/x%252541y", 200, "x%41y"},  // encoded twice: survives both decodings
      {"/proxies/x%2541y", 200, "xAy"},      // encoded once: the second decoding makes %41 an A
      {"/proxies/x%41y", 200, "xAy"},
      {"/proxies/100%25", 200, "100%"},  // a lone % after the first decoding is kept
      {"/proxies/JP%2F02", 200, "JP/02"},
      {"/proxies/G%252541", 200, "G%41"},
      {"/proxies/G%2541", 404, ""},
      {"/proxies/x%zz", 400, ""},  // malformed escape: refused before any route
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto res = c.Get(k.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    if (!k.name.empty()) {
      EXPECT_EQ(json::parse(res->body)["name"], k.name);
    }
  }
  const std::string query = "?url=http%3A%2F%2Fexample.invalid%2F&timeout=5000";
  auto res = c.Get("/proxies/x%252541y/delay" + query);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  res = c.Get("/group/G%252541/delay" + query);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"x%41y", 100}, {"xAy", 100}}));
  res = c.Put("/proxies/G%252541", R"({"name":"xAy"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(core.get_json("/proxies")["proxies"]["G%41"]["now"], "xAy");
}

TEST(StandinCoreController, ARefusedTunDeviceLeavesTheCoreRunning) {
  std::string yaml = fixture("good.yaml");
  const std::string off = "tun:\n  enable: false\n";
  ASSERT_NE(yaml.find(off), std::string::npos);
  yaml.replace(yaml.find(off), off.size(), "tun:\n  enable: true\n");
  RunningCore core({.env = {{"STANDIN_CORE_NO_TUN", "1"}}, .yaml = yaml});
  const std::string line = "level=error msg=\"Start TUN listening error: ";
  ASSERT_TRUE(pexora::test_support::eventually([&] { return core.stdout_shows(line); }));
  const json tun = core.get_json("/configs")["tun"];
  EXPECT_EQ(tun["enable"], false);
  EXPECT_EQ(tun["auto-route"], true);  // the rest of the section as written
  EXPECT_TRUE(pexora::test_support::eventually([&] { return port_accepts(core.mixed_port()); }));

  // A forced reload of the same file fails the same way.
  auto c = core.client();
  auto res =
      c.Put("/configs?force=true", json({{"path", core.config().string()}, {"payload", ""}}).dump(),
            "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(core.get_json("/configs")["tun"]["enable"], false);
  // The core's output reaches us through a pipe read on its own thread.
  EXPECT_TRUE(pexora::test_support::eventually(
      [&] { return count_of(core.stdout_text(), line) == 2u; }))
      << core.stdout_text();
}

TEST(StandinCoreController, UnixSocketControllerHasNoSecret) {
  RunningCore core({.yaml = "external-controller-unix: run/ctl.sock\n"
                            "external-controller-tls: 127.0.0.1:9443\n"
                            "external-ui: ui\n"
                            "mixin: {mode: direct}\n" +
                            fixture("good.yaml")});
  const fs::path socket = core.dir() / "run" / "ctl.sock";
  ASSERT_TRUE(pexora::test_support::eventually([&] {
    return core.stdout_shows("RESTful API unix listening at: " + socket.string());
  })) << core.stdout_text();
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);

  // No Authorization over the socket, while TCP still wants the secret.
  std::string answer = unix_exchange(
      socket, "GET /proxies/HK%2001 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["name"], "HK 01");
  httplib::Client bare("127.0.0.1", core.controller_port());
  auto res = bare.Get("/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  EXPECT_EQ(core.get_json("/configs")["mode"], "rule");  // mixin is no key of the core
  // A body is read, and a connection carries more than one request.
  const std::string patch = R"({"mode":"global"})";
  answer = unix_exchange(
      socket,
      "PATCH /configs HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(patch.size()) +
          "\r\n\r\n" + patch + "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 No Content\r\n")) << answer;
  EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 2u) << answer;
  EXPECT_EQ(core.get_json("/configs")["mode"], "global");

  const auto status = core.terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(StandinCoreController, SlowKnobDelaysAnswers) {
  RunningCore core({.env = {{"STANDIN_CORE_SLOW_MS", "300"}}});
  const auto before = Clock::now();
  core.get_json("/version");
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(300));
}

// ---------------------------------------------------------------------------
// Mixed inbound

// Echoes every byte back on each accepted connection until the test ends.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void loop() {
    std::vector<int> clients;
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN)
        clients.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[1024];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(clients, fds[i].fd);
        } else {
          ::send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
    for (int c : clients) ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connection to the port once it opens: the core opens its inbound after
// its controller, so a test that has seen the controller answer may still
// find the port shut.
int connect_to(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  EXPECT_TRUE(pexora::test_support::eventually([&] {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  })) << "port " << port << " never opened";
  timeval timeout{kHangLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string receive(int fd, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    char buffer[1024];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string receive_head(int fd) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    char c = 0;
    if (::recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

// SOCKS5 greeting and CONNECT to an IPv4 address; the reply code.
int socks_connect(int fd, const char* ip, int port) {
  send_text(fd, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(receive(fd, 2), std::string("\x05\x00", 2));
  std::string request("\x05\x01\x00\x01", 4);
  in_addr address{};
  ::inet_pton(AF_INET, ip, &address);
  request.append(reinterpret_cast<const char*>(&address), 4);
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  send_text(fd, request);
  const std::string reply = receive(fd, 10);
  return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
}

TEST(StandinCoreInbound, SocksAndConnectReachALoopbackServer) {
  EchoServer echo;
  RunningCore core({});
  ASSERT_TRUE(core.wait_inbound()) << core.stdout_text();
  {
    const int fd = connect_to(core.mixed_port());
    EXPECT_EQ(socks_connect(fd, "127.0.0.1", echo.port()), 0);
    send_text(fd, "over socks");
    EXPECT_EQ(receive(fd, 10), "over socks");
    ::close(fd);
  }
  {
    const int fd = connect_to(core.mixed_port());
    send_text(fd,
              "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(receive_head(fd).starts_with("HTTP/1.1 200"));
    send_text(fd, "over connect");
    EXPECT_EQ(receive(fd, 12), "over connect");
    ::close(fd);
  }
}

TEST(StandinCoreInbound, RefusesEveryDestinationOffLoopback) {
  RunningCore core({});
  ASSERT_TRUE(core.wait_inbound()) << core.stdout_text();
  // TEST-NET-1: a connection attempt there would hang for minutes (the
  // kernel's SYN retries), so an answer within the hang limit shows nothing
  // was tried.
  const auto before = Clock::now();
  {
    const int fd = connect_to(core.mixed_port());
    EXPECT_EQ(socks_connect(fd, "192.0.2.1", 80), 0x02);
    ::close(fd);
  }
  {
    const int fd = connect_to(core.mixed_port());
    send_text(fd, "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n");
    EXPECT_TRUE(receive_head(fd).starts_with("HTTP/1.1 403")) << "CONNECT";
    ::close(fd);
  }
  for (const char* target : {"http://192.0.2.1/", "http://example.invalid:8080/x"}) {
    const int fd = connect_to(core.mixed_port());
    send_text(fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(receive_head(fd).starts_with("HTTP/1.1 403")) << target;
    ::close(fd);
  }
  EXPECT_LT(Clock::now() - before, kHangLimit);
  EXPECT_EQ(core.get_json("/connections")["connections"], json::array());
}

TEST(StandinCoreInbound, ForwardsAPlainRequestToLoopback) {
  httplib::Server origin;
  origin.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("world " + std::to_string(req.has_header("Proxy-Connection")), "text/plain");
  });
  pexora::test_support::use_peer_timeouts(origin);
  const int origin_port = origin.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { origin.listen_after_bind(); });
  RunningCore core({});
  // Not ASSERT: serving is joined below.
  EXPECT_TRUE(core.wait_inbound()) << core.stdout_text();
  const int fd = connect_to(core.mixed_port());
  send_text(fd, "GET http://127.0.0.1:" + std::to_string(origin_port) +
                    "/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  const std::string answer = receive(fd, 4096);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("world 0")) << answer;
  ::close(fd);
  origin.stop();
  serving.join();
}

TEST(StandinCoreInbound, LiveTunnelIsListedAndClosedByTheController) {
  EchoServer echo;
  RunningCore core(
      {.env = {{"STANDIN_CORE_UPLOAD_STEP", "0"}, {"STANDIN_CORE_DOWNLOAD_STEP", "0"}}});
  ASSERT_TRUE(core.wait_inbound()) << core.stdout_text();
  const int fd = connect_to(core.mixed_port());
  ASSERT_EQ(socks_connect(fd, "127.0.0.1", echo.port()), 0);
  send_text(fd, "12345");
  ASSERT_EQ(receive(fd, 5), "12345");

  const json snapshot = core.get_json("/connections");
  ASSERT_EQ(snapshot["connections"].size(), 1u);
  const json& live = snapshot["connections"][0];
  EXPECT_EQ(live["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(live["metadata"]["destinationPort"], std::to_string(echo.port()));
  EXPECT_EQ(live["metadata"]["type"], "Socks5");
  EXPECT_EQ(live["chains"], json({"DIRECT"}));
  EXPECT_EQ(live["upload"], 5);
  EXPECT_EQ(live["download"], 5);
  EXPECT_EQ(snapshot["uploadTotal"], 5);

  auto c = core.client();
  auto res = c.Delete("/connections/" + live["id"].get<std::string>());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the tunnel was closed
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Start-up knobs

TEST(StandinCoreKnobs, ExitCodeEndsTheRunAtOnce) {
  const auto result = run_core({"-d", "/nonexistent", "-f", "/nonexistent/config.yaml"},
                               {{"STANDIN_CORE_EXIT_CODE", "3"}});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.out.find("Start initial configuration in progress"), std::string::npos);
  EXPECT_NE(result.err.find("exit code 3"), std::string::npos) << result.err;
}

TEST(StandinCoreKnobs, StartDelayHoldsTheController) {
  RunningCore core({.env = {{"STANDIN_CORE_START_DELAY_MS", "500"}}, .wait_ready = false});
  ASSERT_TRUE(core.wait_ready(kHangLimit));
  // Never answered before the delay had passed.
  EXPECT_GE(Clock::now() - core.started(), std::chrono::milliseconds(500));
}

TEST(StandinCoreKnobs, NoListenRunsWithoutAController) {
  RunningCore core({.env = {{"STANDIN_CORE_NO_LISTEN", "1"}}, .wait_ready = false});
  // Past its start-up (signals are taken from here on), with no controller.
  ASSERT_TRUE(pexora::test_support::eventually([&] {
    return core.stdout_text().find("Initial configuration complete") != std::string::npos;
  }));
  EXPECT_FALSE(core.answers());
  EXPECT_FALSE(core.wait_exit(std::chrono::milliseconds(0)).has_value()) << "still running";
  const auto status = core.terminate();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(StandinCoreKnobs, SignalsAreLoggedAndEndTheRunCleanly) {
  struct Case {
    int signal;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {SIGTERM, "level=warning msg=\"received signal: terminated\""},
           {SIGINT, "level=warning msg=\"received signal: interrupt\""},
       }) {
    SCOPED_TRACE(c.line);
    RunningCore core({});
    const auto status = core.stop_with(c.signal);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string out = core.stdout_text();
    const auto at = out.find(c.line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(at, out.find("Mihomo shutting down")) << out;
    EXPECT_EQ(core.stderr_text(), "");
  }
  {
    // Still in its start-up delay: the signal is taken all the same.
    RunningCore core({.env = {{"STANDIN_CORE_START_DELAY_MS", "60000"}}, .wait_ready = false});
    ASSERT_TRUE(pexora::test_support::eventually(
        [&] { return core.stdout_shows("Start initial configuration in progress"); }));
    const auto status = core.terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(core.stdout_shows("received signal: terminated")) << core.stdout_text();
  }
  {
    RunningCore core({});
    const auto status = core.stop_with(SIGKILL);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_FALSE(core.stdout_shows("received signal")) << core.stdout_text();
  }
}

TEST(StandinCoreKnobs, ControllerFirstHoldsTheInboundPorts) {
  {
    // Held for longer than the test runs: the controller answers, the port is
    // shut, and a forced reload meanwhile opens nothing early.
    RunningCore core({.env = {{"STANDIN_CORE_CONTROLLER_FIRST_MS", "600000"}}});
    EXPECT_EQ(core.get_json("/version")["meta"], true);
    EXPECT_FALSE(port_accepts(core.mixed_port()));
    const int next_mixed = free_port();
    const fs::path next = core.dir() / "next.yaml";
    write_text(next, "mixed-port: " + std::to_string(next_mixed) + "\nrules: ['MATCH,DIRECT']\n");
    auto c = core.client();
    auto res = c.Put("/configs?force=true", json({{"path", next.string()}, {"payload", ""}}).dump(),
                     "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_FALSE(port_accepts(next_mixed));
    EXPECT_FALSE(port_accepts(core.mixed_port()));
    const auto status = core.terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(core.stdout_shows("received signal: terminated"));
    EXPECT_FALSE(core.stdout_shows("proxy listening at")) << core.stdout_text();
  }
  {
    // A short hold: the port opens after it, and after the controller.
    RunningCore core({.env = {{"STANDIN_CORE_CONTROLLER_FIRST_MS", "200"}}});
    const std::string mixed_line = "Mixed(http+socks) proxy listening at";
    ASSERT_TRUE(pexora::test_support::eventually([&] { return core.stdout_shows(mixed_line); }))
        << core.stdout_text();
    EXPECT_TRUE(port_accepts(core.mixed_port()));
    const std::string out = core.stdout_text();
    const auto controller_at = out.find("RESTful API listening at");
    ASSERT_NE(controller_at, std::string::npos) << out;
    EXPECT_LT(controller_at, out.find(mixed_line)) << out;
  }
}

TEST(StandinCoreKnobs, CrashAfterAborts) {
  // The crash may come before the controller ever answers.
  RunningCore core({.env = {{"STANDIN_CORE_CRASH_AFTER_MS", "300"}}, .wait_ready = false});
  const auto status = core.wait_exit(kHangLimit);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
}

}  // namespace
