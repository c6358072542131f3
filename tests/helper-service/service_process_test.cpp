// The real helper: "Trovadex-service run" as root under a private
// TROVADEX_SERVICE_ROOT, with the stand-in core beside it as "mihomo",
// driven over its socket; then install, status, uninstall and trovadex-sc
// in foreground mode.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/base64_field.h"
#include "linux/paths.h"
#include "support/child_process.h"
#include "support/temp_files.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using pexora::helper::base64_encode_standard;
using pexora::helper::linux_os::Paths;
using pexora::helper::linux_os::paths_below;
using pexora::test_support::ChildOptions;
using pexora::test_support::ChildProcess;
using pexora::test_support::eventually;
using pexora::test_support::Finished;
using pexora::test_support::read_text;
using pexora::test_support::run_to_end;
using pexora::test_support::TempDir;

constexpr auto kLimit = std::chrono::seconds(60);

std::string b64(const fs::path& path) {
  return base64_encode_standard(path.string());
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the process has ended: gone, or a zombie that nobody has reaped
// yet (a core whose service was killed is reaped by whoever inherits it).
bool ended(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// A private root, and a folder that holds the helper, trovadex-sc and a
// core as "mihomo" (the stand-in core unless a test steers the core's end
// with the test core).
class HelperWorld {
 public:
  explicit HelperWorld(const fs::path& core_binary = PX_STANDIN_CORE)
      : dir_("helper-world"),
        root_(dir_.path() / "root"),
        bin_(dir_.path() / "bin"),
        core_state_(dir_.path() / "core-state"),
        paths_(paths_below(root_)) {
    fs::create_directories(bin_);
    fs::create_directories(root_);
    fs::create_directories(core_state_);
    fs::copy_file(PX_HELPER_SERVICE, helper());
    fs::copy_file(PX_TROVADEX_SC, bin_ / "trovadex-sc");
    fs::copy_file(core_binary, core());
    fs::create_directories(config().parent_path());
    std::ofstream(config()) << "external-controller: ''\nmode: rule\n";
  }

  ~HelperWorld() {
    service_.reset();
    // A service that install started in the background is ended too.
    std::ifstream in(paths_.pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      eventually([&] { return process_gone(pid) || !fs::exists(paths_.pid_file); }, kLimit);
    }
    // A test core that a failing test left running.
    std::error_code ec;
    const fs::path core_file = fs::canonical(core(), ec);
    for (const pid_t left : test_cores()) {
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(left) + "/exe", ec);
      if (!ec && exe == core_file) ::kill(left, SIGKILL);
    }
  }

  fs::path helper() const { return bin_ / "Trovadex-service"; }
  fs::path core() const { return bin_ / "mihomo"; }
  fs::path config() const { return dir_.path() / "config dir/config.yaml"; }
  const fs::path& dir() const { return dir_.path(); }
  const fs::path& bin() const { return bin_; }
  const Paths& paths() const { return paths_; }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TROVADEX_SERVICE_ROOT", root_.string()},
            {"STANDIN_CORE_STATE_DIR", core_state_.string()},
            {"STANDIN_CORE_NO_GEODATA_CHECK", "1"},
            {"TEST_CORE_DIR", core_state_.string()}};
  }
  const fs::path& core_state() const { return core_state_; }

  // Every test core started, in order; each records itself once it has
  // set up how it takes SIGTERM.
  std::vector<pid_t> test_cores() const {
    std::vector<pid_t> pids;
    std::istringstream in(read_text(core_state_ / "pids"));
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  bool test_cores_ready(std::size_t count) const {
    return eventually([&] { return test_cores().size() >= count; }, kLimit);
  }

  // Lets the user walk down to the socket, and records it as the one the
  // service serves besides root.
  void serve_user(uid_t user) const {
    for (const fs::path& dir : {dir_.path(), root_})
      fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(paths_.record.parent_path());
    std::ofstream(paths_.record) << "user_uid=" << user << "\nbinary=" << helper().string() << "\n";
  }

  ChildProcess& start_service() {
    service_ = std::make_unique<ChildProcess>(ChildOptions{.argv = {helper().string(), "run"},
                                                           .env = env(),
                                                           .out = ChildOptions::Output::Capture,
                                                           .err = ChildOptions::Output::Capture});
    EXPECT_TRUE(eventually([&] { return request("VERSION") == "OK|0.1.0"; }, kLimit))
        << service_->err();
    return *service_;
  }

  Finished run(std::vector<std::string> argv,
               std::vector<std::pair<std::string, std::string>> extra = {}) const {
    auto environment = env();
    environment.insert(environment.end(), extra.begin(), extra.end());
    return run_to_end({.argv = std::move(argv),
                       .env = environment,
                       .out = ChildOptions::Output::Capture,
                       .err = ChildOptions::Output::Capture});
  }

  // One request, one read of the reply; "" when the server closed without
  // one, "!..." when the connection failed.
  std::string request(std::string_view bytes, bool close_write = false) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socket_address(paths_.socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return "!" + why;
    }
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (close_write) ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    std::string reply(4096, '\0');
    ssize_t n = -1;
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) == 1)
      n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return reply;
  }

  static std::string start_request_text(const fs::path& config, const fs::path& core) {
    return "START|" + b64(config) + "|" + b64(core);
  }
  std::string start_request(const fs::path& config, const fs::path& core) const {
    return request(start_request_text(config, core));
  }

  std::string log() const { return read_text(paths_.log_file); }
  bool log_has(std::string_view text) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, kLimit);
  }

  // The stand-in core's record of its latest command line.
  nlohmann::json core_argv() const {
    nlohmann::json record;
    eventually(
        [&] {
          record = nlohmann::json::parse(read_text(core_state_ / "argv.json"), nullptr, false);
          return record.is_object();
        },
        kLimit);
    return record;
  }
  void forget_core_argv() const { fs::remove(core_state_ / "argv.json"); }

  pid_t running_core_pid() const {
    const std::string status = request("STATUS");
    if (!status.starts_with("OK|Running|")) return -1;
    return static_cast<pid_t>(std::stoi(status.substr(11)));
  }

 private:
  TempDir dir_;
  fs::path root_;
  fs::path bin_;
  fs::path core_state_;
  Paths paths_;
  std::unique_ptr<ChildProcess> service_;
};

class HelperServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root only";
  }
};

TEST_F(HelperServiceProcess, AnswersRequestsAndRefusesWhatItMustNotRun) {
  HelperWorld world;
  world.start_service();
  const fs::path elsewhere = world.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(world.core(), elsewhere / "mihomo");
  const fs::path link = world.dir() / "link.yaml";
  fs::create_symlink(world.config(), link);
  // A FIFO would hold a reader that opened it; a large file is not read.
  const fs::path fifo = world.dir() / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = world.dir() / "large.yaml";
  { std::ofstream(large) << "mode: rule\n"; }
  fs::resize_file(large, (32 << 20) + 1);

  const std::pair<std::string, std::string> cases[] = {
      {"VERSION \n", "OK|0.1.0"},
      {"status", "ERR|Unknown command: status"},
      {"   ", "ERR|Unknown command: "},
      {"VERS\xFFION", "ERR|Unknown command: VERS\xEF\xBF\xBDION"},
      {"STOP", "OK|Stopped"},
      {"STATUS", "OK|Stopped"},
      {"START|" + b64(world.config()), "ERR|Invalid START command"},
      {"START|Zm9vYg|" + b64(world.core()),
       "ERR|Invalid config path: Invalid base64: Invalid padding"},
      {"START|" + b64("/nonexistent/c.yaml") + "|" + b64(world.core()),
       "ERR|Config file not found: /nonexistent/c.yaml"},
      {"START|" + b64(world.config()) + "|" + b64(world.bin() / "missing"),
       "ERR|Core binary not found: " + (world.bin() / "missing").string()},
      {"START|" + b64(world.config()) + "|" + b64(world.helper()),
       "ERR|Invalid core path: not the core executable mihomo"},
      {"START|" + b64(world.config()) + "|" + b64(elsewhere / "mihomo"),
       "ERR|Invalid core path: not in the service's directory"},
      {"START|" + b64(link) + "|" + b64(world.core()),
       "ERR|Invalid config path: not a regular file: " + link.string()},
      {"START|" + b64(world.dir()) + "|" + b64(world.core()),
       "ERR|Invalid config path: not a regular file: " + world.dir().string()},
      {"START|" + b64(fifo) + "|" + b64(world.core()),
       "ERR|Invalid config path: not a regular file: " + fifo.string()},
      {"START|" + b64(large) + "|" + b64(world.core()),
       "ERR|Invalid config path: larger than 32 MiB: " + large.string()},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(world.request(request), reply) << request;
  EXPECT_EQ(world.running_core_pid(), -1);

  // A connection that writes nothing and closes gets no reply.
  EXPECT_EQ(world.request("", true), "");
  EXPECT_TRUE(world.log_has("[IPC] recv failed or empty, success=1, bytes_read=0, error=0"));
}

TEST_F(HelperServiceProcess, StartRunsTheCoreBesideTheServiceUntilStop) {
  HelperWorld world;
  ChildProcess& service = world.start_service();
  // The pid file names the service.
  EXPECT_TRUE(read_text(world.paths().pid_file).starts_with(std::to_string(service.pid()) + " "));

  // Fields past the third are ignored.
  EXPECT_EQ(world.request("START|" + b64(world.config()) + "|" + b64(world.core()) + "|extra"),
            "OK|Started");
  // The core runs in the service's own folder, on a copy of the file.
  const fs::path home = world.paths().state_dir;
  const nlohmann::json argv = world.core_argv();
  EXPECT_EQ(argv["argv"], (nlohmann::json{fs::canonical(world.core()).string(), "-d", home.string(),
                                          "-f", (home / "config.yaml").string()}));
  EXPECT_EQ(argv["cwd"], home.string());
  EXPECT_EQ(read_text(home / "config.yaml"), read_text(world.config()));
  const pid_t core = argv["pid"].get<pid_t>();
  EXPECT_EQ(world.running_core_pid(), core);
  ASSERT_TRUE(world.log_has("[CORE] [mihomo stdout] "));

  EXPECT_EQ(world.request("STOP"), "OK|Stopped");
  EXPECT_TRUE(process_gone(core));
  // It was asked to end, so that it could remove its TUN device.
  EXPECT_TRUE(world.log_has("msg=\"received signal: terminated\""));
  EXPECT_EQ(world.request("STATUS"), "OK|Stopped");
}

// Whatever folder the configuration lies in, the core's home is the
// service's own: the caller names the file to read, never where a process
// with the service's rights works or writes.
TEST_F(HelperServiceProcess, TheCoresHomeIsTheServicesFolderWhateverFileTheCallerNames) {
  HelperWorld world;
  // The resources the core loads from its home lie beside the service.
  fs::create_directories(world.bin() / "resources");
  for (const char* name : {"geoip.metadb", "geosite.dat"})
    std::ofstream(world.bin() / "resources" / name) << "shipped " << name << "\n";
  world.start_service();
  const fs::path home = world.paths().state_dir;

  const fs::path elsewhere = world.dir() / "some other folder" / "c.yaml";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "external-controller: ''\nmode: global\n";
  ASSERT_EQ(world.start_request(elsewhere, world.core()), "OK|Started");
  EXPECT_EQ(world.core_argv()["argv"],
            (nlohmann::json{fs::canonical(world.core()).string(), "-d", home.string(), "-f",
                            (home / "config.yaml").string()}));
  EXPECT_EQ(read_text(home / "config.yaml"), read_text(elsewhere));
  EXPECT_EQ(read_text(home / "geoip.metadb"), "shipped geoip.metadb\n");
  EXPECT_EQ(read_text(home / "geosite.dat"), "shipped geosite.dat\n");
  struct stat copy {};
  ASSERT_EQ(::stat((home / "config.yaml").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, 0600u);
  EXPECT_EQ(copy.st_uid, 0u);

  // A system file as the configuration: read, but the core never works in
  // its folder.
  world.forget_core_argv();
  ASSERT_EQ(world.start_request("/etc/passwd", world.core()), "OK|Started");
  const nlohmann::json argv = world.core_argv();
  EXPECT_EQ(argv["argv"][2], home.string());
  EXPECT_EQ(argv["argv"][4], (home / "config.yaml").string());
  EXPECT_EQ(argv["cwd"], home.string());
  EXPECT_EQ(world.request("STOP"), "OK|Stopped");
}

TEST_F(HelperServiceProcess, IdleClientsDelayNoOtherClient) {
  HelperWorld world;
  world.start_service();
  std::vector<int> idle;
  const sockaddr_un address = socket_address(world.paths().socket);
  for (int i = 0; i < 10; ++i) {
    idle.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(idle.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(world.request("VERSION"), "OK|0.1.0");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  for (const int fd : idle) ::close(fd);
}

TEST_F(HelperServiceProcess, StatusReportsStoppedOnceTheCoreEndedByItself) {
  HelperWorld world;
  world.start_service();
  ASSERT_EQ(world.start_request(world.config(), world.core()), "OK|Started");
  const pid_t core = world.running_core_pid();
  ASSERT_GT(core, 0);
  ::kill(core, SIGKILL);
  EXPECT_TRUE(eventually([&] { return world.request("STATUS") == "OK|Stopped"; }, kLimit));
  // Reaped: no zombie keeps its id.
  EXPECT_TRUE(process_gone(core));
}

TEST_F(HelperServiceProcess, ASecondStartReplacesTheFirstCore) {
  HelperWorld world;
  world.start_service();
  ASSERT_EQ(world.start_request(world.config(), world.core()), "OK|Started");
  const pid_t first = world.running_core_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(world.start_request(world.config(), world.core()), "OK|Started");
  const pid_t second = world.running_core_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(world.log_has("[CORE] Stopping existing core process..."));

  // A start that cannot run the new core has still ended the old one.
  fs::permissions(world.core(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(world.start_request(world.config(), world.core()),
            "ERR|Failed to spawn core process: Permission denied");
  EXPECT_TRUE(process_gone(second));
  EXPECT_EQ(world.request("STATUS"), "OK|Stopped");
}

// One request from a client that runs as uid with gid and groups: its
// reply ("" when the server closed without one), "!connect" when the
// connection was refused, "!credentials" when they could not be taken.
std::string request_as(const fs::path& socket, uid_t uid, gid_t gid,
                       const std::vector<gid_t>& groups, std::string_view request) {
  const sockaddr_un address = socket_address(socket);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "!pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    const auto say = [&](std::string_view text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      say("!credentials");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      say("!connect");
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char reply[4096];
    const ssize_t n = ::poll(&p, 1, 60'000) == 1 ? ::read(fd, reply, sizeof reply) : -1;
    say(std::string_view(reply, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::close(out[1]);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return reply;
}

TEST_F(HelperServiceProcess, ServesRootAndTheRecordedUserOnly) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const uid_t user = nobody->pw_uid;
  const gid_t group = nobody->pw_gid;
  HelperWorld world;
  world.serve_user(user);
  world.start_service();

  struct stat dir {};
  struct stat sock {};
  ASSERT_EQ(::lstat(world.paths().socket_dir.c_str(), &dir), 0);
  ASSERT_EQ(::lstat(world.paths().socket.c_str(), &sock), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0750u);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(dir.st_gid, group);
  EXPECT_EQ(sock.st_mode & 07777, 0660u);
  EXPECT_EQ(sock.st_gid, group);

  const fs::path& socket = world.paths().socket;
  EXPECT_EQ(request_as(socket, user, group, {group}, "VERSION"), "OK|0.1.0");
  // Another user of the same group passes the directory but not the check.
  const uid_t other = user - 1;
  EXPECT_EQ(request_as(socket, other, group, {group}, "VERSION"), "");
  EXPECT_TRUE(world.log_has("[IPC] Refused a client of uid " + std::to_string(other)));
  // Outside the group the directory is closed.
  EXPECT_EQ(request_as(socket, other, group + 1, {group + 1}, "VERSION"), "!connect");
  EXPECT_EQ(world.request("VERSION"), "OK|0.1.0");
}

// A client that is not root has the service read only what it could read
// itself: its uid, its group and its other groups count, as in any open, and
// so does every folder on the way.
TEST_F(HelperServiceProcess, ReadsTheConfigurationWithTheCallersRights) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const uid_t user = nobody->pw_uid;
  const gid_t group = nobody->pw_gid;
  const gid_t other_group = group - 1;  // one more group of the client's
  HelperWorld world;
  world.serve_user(user);
  world.start_service();
  const fs::path files = world.dir() / "files";
  const fs::path closed = files / "closed";
  fs::create_directories(closed);
  fs::permissions(files, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(closed, fs::perms::owner_all);

  struct Case {
    std::string name;
    fs::path dir;
    uid_t owner;
    gid_t group;
    fs::perms mode;
    bool readable;
  };
  using fs::perms;
  const Case cases[] = {
      {"the user's own", files, user, group, perms::owner_read | perms::owner_write, true},
      {"root's alone", files, 0, 0, perms::owner_read | perms::owner_write, false},
      {"the user's group's", files, 0, group, perms::owner_read | perms::group_read, true},
      {"another group of the user's", files, 0, other_group, perms::owner_read | perms::group_read,
       true},
      {"a group not the user's", files, 0, other_group - 1, perms::owner_read | perms::group_read,
       false},
      {"in a folder closed to the user", closed, 0, 0,
       perms::owner_read | perms::group_read | perms::others_read, false},
  };
  for (const Case& c : cases) {
    const fs::path config = c.dir / (c.name + ".yaml");
    std::ofstream(config) << "external-controller: ''\nmode: rule\n";
    ASSERT_EQ(::chown(config.c_str(), c.owner, c.group), 0);
    fs::permissions(config, c.mode);
    const std::string reply = request_as(world.paths().socket, user, group, {group, other_group},
                                         world.start_request_text(config, world.core()));
    EXPECT_EQ(reply, c.readable ? "OK|Started"
                                : "ERR|Invalid config path: cannot be read (Permission denied): " +
                                      config.string())
        << c.name;
  }
  // Root, whom the service serves as well, reads them all.
  EXPECT_EQ(world.start_request(closed / "in a folder closed to the user.yaml", world.core()),
            "OK|Started");
  EXPECT_EQ(world.request("STOP"), "OK|Stopped");
}

// A START that reaches the core slot only after the service's stop has
// ended the core there starts none: nothing would end that core.
TEST_F(HelperServiceProcess, AStartThatTheStopOvertakesStartsNoCore) {
  HelperWorld world(PX_TEST_CORE);
  ChildProcess& service = world.start_service();
  const fs::path holding = world.dir() / "holding.yaml";
  std::ofstream(holding) << "hold on term\n";
  ASSERT_EQ(world.start_request(holding, world.core()), "OK|Started");
  ASSERT_TRUE(world.test_cores_ready(1));

  // The stop is held in ending that core until the test lets it go; a START
  // meanwhile is read and checked, and waits for the slot.
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(world.core_state() / "held"); }, kLimit));
  auto late = std::async(std::launch::async,
                         [&] { return world.start_request(world.config(), world.core()); });
  ASSERT_TRUE(world.log_has("[CORE] start_core called: config=" + world.config().string()));
  std::ofstream(world.core_state() / "release") << "go\n";

  EXPECT_EQ(late.get(), "ERR|Failed to spawn core process: the service is stopping");
  const std::optional<int> status = service.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::vector<pid_t> cores = world.test_cores();
  EXPECT_EQ(cores.size(), 1u);
  for (const pid_t core : cores) EXPECT_TRUE(ended(core)) << core;
}

// However the service ends, its core ends with it; and a core that would
// not is ended by the next service before that one serves.
TEST_F(HelperServiceProcess, NoCoreOutlivesAKilledService) {
  HelperWorld world(PX_TEST_CORE);
  ChildProcess* service = &world.start_service();
  ASSERT_EQ(world.start_request(world.config(), world.core()), "OK|Started");
  const pid_t first = world.running_core_pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(world.test_cores_ready(1));
  ASSERT_TRUE(service->stop(SIGKILL));
  EXPECT_TRUE(eventually([&] { return ended(first); }, kLimit));

  const fs::path stubborn = world.dir() / "stubborn.yaml";
  std::ofstream(stubborn) << "ignore term\n";
  service = &world.start_service();
  ASSERT_EQ(world.start_request(stubborn, world.core()), "OK|Started");
  const pid_t left = world.running_core_pid();
  ASSERT_GT(left, 0);
  ASSERT_TRUE(world.test_cores_ready(2));
  ASSERT_TRUE(service->stop(SIGKILL));
  // It took the parent-death signal for the polite request it is.
  ASSERT_FALSE(ended(left));

  world.start_service();
  EXPECT_TRUE(eventually([&] { return ended(left); }, kLimit));
  EXPECT_TRUE(world.log_has(
      "] Ended the core an earlier run left running, PID: " + std::to_string(left) + "\n"));
  EXPECT_EQ(world.request("STATUS"), "OK|Stopped");
  ASSERT_EQ(world.start_request(world.config(), world.core()), "OK|Started");
  EXPECT_EQ(world.request("STOP"), "OK|Stopped");
}

TEST_F(HelperServiceProcess, ASilentClientDoesNotHoldTheServer) {
  HelperWorld world;
  world.start_service();
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = socket_address(world.paths().socket);
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(world.request("VERSION"), "OK|0.1.0");
  // It is dropped for time while it is still connected.
  EXPECT_TRUE(world.log_has("[IPC] recv failed or empty, success=0, bytes_read=0, error=" +
                            std::to_string(ETIMEDOUT)));
  ::close(silent);
}

TEST_F(HelperServiceProcess, SigtermEndsTheCoreThenTheServer) {
  HelperWorld world;
  ChildProcess& service = world.start_service();
  ASSERT_EQ(world.start_request(world.config(), world.core()), "OK|Started");
  const pid_t core = world.running_core_pid();
  ASSERT_GT(core, 0);
  // The core takes SIGTERM in once it has begun reading its configuration.
  ASSERT_TRUE(world.log_has("Start initial configuration in progress"));

  const std::optional<int> status = service.stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(process_gone(core));
  const std::string log = world.log();
  std::size_t at = 0;
  for (const std::string_view line :
       {"] Received stop/shutdown signal\n", "msg=\"received signal: terminated\"",
        "] [IPC] IPC server stopped\n", "] IPC server thread exiting\n",
        "] service_main exiting\n"}) {
    const std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_FALSE(fs::exists(world.paths().pid_file));
  EXPECT_FALSE(fs::exists(world.paths().socket));
}

TEST_F(HelperServiceProcess, RunWithoutRootFails) {
  HelperWorld world;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  fs::permissions(world.dir(), fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);
  fs::permissions(world.bin(), fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);
  std::string helper = world.helper().string();
  std::string root = "TROVADEX_SERVICE_ROOT=" + (world.dir() / "root").string();
  std::string verb = "run";
  char* argv[] = {helper.data(), verb.data(), nullptr};
  char* envp[] = {root.data(), nullptr};
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execve(argv[0], argv, envp);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(HelperServiceProcess, InstallsQueriesStartsStopsAndUninstallsInForegroundMode) {
  HelperWorld world;
  const std::string helper = world.helper().string();
  const std::string sc = (world.bin() / "trovadex-sc").string();
  const auto sc_run = [&](std::string verb) {
    return world.run({sc, std::move(verb), "Trovadex_service"});
  };

  Finished status = world.run({helper, "status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "NotInstalled\n");
  Finished query = sc_run("query");
  EXPECT_EQ(query.exit_code, 1060 & 0xFF);
  EXPECT_EQ(query.out,
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n");

  Finished install = world.run({helper, "install"}, {{"PKEXEC_UID", "4242"}, {"SUDO_UID", "77"}});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, "Service installed and started successfully\n");
  EXPECT_EQ(read_text(world.paths().record), "user_uid=4242\nbinary=" + helper + "\n");
  EXPECT_EQ(world.run({helper, "status"}).out, "Running\n");
  // Install returns once the service has recorded itself as running; its
  // socket opens after that, on the service's server thread.
  EXPECT_TRUE(eventually([&] { return world.request("VERSION") == "OK|0.1.0"; }, kLimit))
      << world.request("VERSION");

  Finished again = world.run({helper, "install"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: Service is already running\n");

  query = sc_run("query");
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_NE(query.out.find("        STATE              : 4  RUNNING \n"), std::string::npos)
      << query.out;
  Finished start = sc_run("start");
  EXPECT_EQ(start.exit_code, 1056 & 0xFF);
  EXPECT_EQ(start.out,
            "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n\n");

  Finished stop = sc_run("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_NE(stop.out.find(": 1  STOPPED"), std::string::npos) << stop.out;
  EXPECT_EQ(world.run({helper, "status"}).out, "Stopped\n");
  stop = sc_run("stop");
  EXPECT_EQ(stop.exit_code, 1062 & 0xFF);
  EXPECT_EQ(stop.out, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n");
  start = sc_run("start");
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_NE(start.out.find(": 4  RUNNING"), std::string::npos) << start.out;
  ASSERT_EQ(sc_run("stop").exit_code, 0);

  // An install over the stopped service starts it from the binary that
  // asked.
  const fs::path moved = world.dir() / "moved";
  fs::create_directories(moved);
  fs::copy_file(world.helper(), moved / "Trovadex-service");
  install = world.run({(moved / "Trovadex-service").string(), "install"});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, "Service already exists, starting...\nService started successfully\n");
  EXPECT_NE(read_text(world.paths().record).find("binary=" + (moved / "Trovadex-service").string()),
            std::string::npos);

  Finished uninstall = world.run({helper, "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Service uninstalled successfully\n");
  EXPECT_FALSE(fs::exists(world.paths().pid_file));
  EXPECT_EQ(world.run({helper, "status"}).out, "NotInstalled\n");
  uninstall = world.run({helper, "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 1);
  EXPECT_TRUE(uninstall.err.starts_with("Error: Failed to open service: ")) << uninstall.err;
}

TEST_F(HelperServiceProcess, UnknownVerbsPrintTheUsage) {
  HelperWorld world;
  Finished usage = world.run({world.helper().string(), "Install"});
  EXPECT_EQ(usage.exit_code, 0);
  EXPECT_EQ(usage.out,
            "Qelvolink Service\n\nUsage:\n"
            "  Trovadex-service              Run as Windows service\n"
            "  Trovadex-service install      Install service\n"
            "  Trovadex-service uninstall    Uninstall service\n"
            "  Trovadex-service status       Query service status\n");
}

}  // namespace
