// standin_core: a stand-in for the proxy core that the desktop program runs
// as its sidecar. Same command line, same test mode, the controller routes the
// program calls, and a loopback-only mixed inbound. tests/standins/README.md
// lists the knobs.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/controller.h"
#include "core/knobs.h"
#include "core/output.h"
#include "core/proxy.h"

namespace {

namespace fs = std::filesystem;
using namespace standin;

// The optionals tell a flag that was not given from one given with empty text: an empty -secret
// removes the configured secret, no -secret leaves it alone.
struct Args {
  std::optional<std::string> home;
  std::optional<std::string> file;
  std::optional<std::string> controller;
  std::optional<std::string> secret;
  bool test = false;
  bool version = false;
  bool help = false;
};

constexpr std::string_view kUsage =
    "Usage of standin_core:\n"
    "  -d string\n"
    "    \tset configuration directory\n"
    "  -ext-ctl string\n"
    "    \toverride external controller address\n"
    "  -f string\n"
    "    \tspecify configuration file\n"
    "  -secret string\n"
    "    \toverride secret for RESTful API\n"
    "  -t\ttest configuration and exit\n"
    "  -v\tshow current version of mihomo\n";

// Flags in the style of Go's flag package: -x, --x, -x=value, -x value.
std::optional<Args> parse_args(int argc, char** argv, std::string& error) {
  Args args;
  // On failure the function returns nullopt with error filled in; i also moves inside value(),
  // which eats the following argument.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // flags end at the first non-flag
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "-f=a=b" gives the flag "f" with the value "a=b".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    // The next argument is taken whatever it looks like: "-d -t" sets the directory to "-t" and
    // does not turn on test mode.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= argc) {
        error = fmt::format("flag needs an argument: -{}", arg);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    // The return value says whether the text was valid, not what the flag is set to. A boolean
    // takes its value only after '=': in "-t false" the word "false" is the first non-flag and
    // ends the parsing.
    auto flag = [&](bool& out) {
      if (!inline_value || *inline_value == "true" || *inline_value == "1") {
        out = true;
        return true;
      }
      if (*inline_value == "false" || *inline_value == "0") return true;
      error = fmt::format("invalid boolean value \"{}\" for -{}", *inline_value, arg);
      return false;
    };
    if (arg == "d" || arg == "f" || arg == "ext-ctl" || arg == "secret") {
      auto text = value();
      if (!text) return std::nullopt;
      (arg == "d"         ? args.home
       : arg == "f"       ? args.file
       : arg == "ext-ctl" ? args.controller
                          : args.secret) = *text;
    } else if (arg == "t") {
      if (!flag(args.test)) return std::nullopt;
    } else if (arg == "v") {
      if (!flag(args.version)) return std::nullopt;
    } else if (arg == "h" || arg == "help") {
      // Parsing goes on after help, so an undefined flag later on the line is still an error.
      args.help = true;
    } else {
      error = fmt::format("flag provided but not defined: -{}", arg);
      return std::nullopt;
    }
  }
  return args;
}

// Cleans the path by its text alone, without resolving symlinks: "/a/../b" becomes "/b". If the
// absolute path cannot be formed, the text is used as given.
fs::path absolute_path(const std::string& text) {
  std::error_code ec;
  fs::path path = fs::absolute(text, ec);
  return ec ? fs::path(text) : path.lexically_normal();
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The exit status carries the verdict, 0 for a configuration that loads and 1 for one that does
// not. The output knob moves or silences the text without changing that status; a value other than
// "stderr" and "none" means stdout.
int run_test(const fs::path& file, CheckOptions check, const Knobs& knobs) {
  sleep_ms(knobs.test_delay_ms);
  const int fd = knobs.test_output == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
  const bool quiet = knobs.test_output == "none";
  check.log = [fd, quiet](std::string_view level, std::string_view message) {
    if (!quiet) write_all(fd, format_log_line(level, message));
  };
  const auto config = load_core_config(file, check);
  if (config) {
    if (!quiet) {
      write_all(fd, fmt::format("configuration file {} test is successful\n", file.string()));
    }
    return 0;
  }
  if (!quiet) {
    write_all(fd, format_log_line("error", config.error()));
    write_all(fd, fmt::format("configuration file {} test failed\n", file.string()));
  }
  return 1;
}

// The inbounds of the three proxy ports; reopened when a reload moves them.
// While held, only the wanted ports are noted; release() opens the latest.
class Inbounds {
 public:
  // With held true, apply() just stores ports until release(); with disabled true, open_wanted()
  // skips each slot, so no port is opened even after release().
  Inbounds(ConnectionTable& table, bool disabled, bool held)
      : table_(table), disabled_(disabled), held_(held) {}

  // Runs on the main thread at start and later from the controller's change callback, hence the
  // lock. The order of the ports here has to match kLabels in open_wanted().
  void apply(const CoreConfig& config) {
    std::lock_guard lock(mutex_);
    wanted_ = {config.port, config.socks_port, config.mixed_port};
    if (!held_) open_wanted();
  }

  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    open_wanted();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) slot.inbound.reset();
  }

 private:
  // Under mutex_.
  void open_wanted() {
    static constexpr std::array<std::string_view, 3> kLabels = {"HTTP", "SOCKS",
                                                                "Mixed(http+socks)"};
    // Each slot is handled by itself, so one port that fails to open does not keep the others
    // closed. A slot already open on its wanted port is left running.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const std::string_view label = kLabels[i];
      const int port = wanted_[i];
      auto& slot = slots_[i];
      // A port that failed to open is tried again, as the real core does.
      if (disabled_ || (slot.port == port && (port == 0 || slot.inbound))) continue;
      // The old inbound goes before the new one starts. When 7890 moves from HTTP to mixed, the
      // ports go from {7890, 0, 0} to {0, 0, 7890}: slot 0 drops its inbound first, then slot 2
      // starts on 7890.
      slot.inbound.reset();
      slot.port = port;
      if (port == 0) continue;
      slot.inbound = std::make_unique<MixedInbound>(table_);
      if (auto started = slot.inbound->start(port); !started) {
        log_line("error", fmt::format("Start {} server error: {}", label, started.error()));
        // The port stays recorded while the inbound is null; that pair is what makes the next pass
        // try again instead of taking the slot as up to date.
        slot.inbound.reset();
      } else {
        log_line("info", fmt::format("{} proxy listening at: 127.0.0.1:{}", label, port));
      }
    }
  }

  // The port is the one last asked for, not proof that it is open; a null inbound means closed or
  // failed.
  struct Slot {
    int port = 0;
    std::unique_ptr<MixedInbound> inbound;
  };
  ConnectionTable& table_;
  bool disabled_;
  bool held_;
  std::mutex mutex_;
  std::array<int, 3> wanted_{};
  std::array<Slot, 3> slots_;
};

// Waits until the deadline (forever without one) for SIGTERM or SIGINT,
// blocked in every thread; the signal, or none when the time ran out.
std::optional<int> wait_for_stop_signal(
    const sigset_t& set, std::optional<std::chrono::steady_clock::time_point> until) {
  while (true) {
    int got = 0;
    if (!until) {
      if (::sigwait(&set, &got) != 0) continue;
    } else {
      // Worked out anew on each turn, so a wake-up that does not end the wait cannot stretch it.
      // With 1500 ms left, the timeout is 1 s and 500,000,000 ns.
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          *until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                       static_cast<long>(left.count() % 1'000'000'000)};
      got = ::sigtimedwait(&set, nullptr, &timeout);
      if (got < 0) continue;  // time-out or interrupted: the deadline decides
    }
    // run_core also puts SIGHUP in the set; it is consumed here and the wait goes on.
    if (got == SIGTERM || got == SIGINT) return got;
  }
}

std::optional<int> wait_ms_for_stop_signal(const sigset_t& set, int ms) {
  return wait_for_stop_signal(set,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

// Go's names of the signals, as the real core prints them.
std::string_view signal_name(int signal) {
  return signal == SIGINT ? "interrupt" : "terminated";
}

// Logs the signal, closes what is open and leaves with 0.
[[noreturn]] void shut_down(int signal, Controller* controller, Inbounds* inbounds) {
  log_line("warning", fmt::format("received signal: {}", signal_name(signal)));
  log_line("warning", "Mihomo shutting down");
  // The controller goes first because its change callback refers to the inbounds. Both pointers
  // are null when the signal comes before either object exists.
  if (controller) controller->stop();
  if (inbounds) inbounds->stop();
  // Relays may still run on detached threads; leave without static destructors.
  std::_Exit(0);
}

// Returns only for an early end: the told exit code, or 1 when the configuration does not load.
// Past that point the process leaves through shut_down(), which does not return, or through the
// crash timer.
int run_core(const fs::path& file, CheckOptions check, const Knobs& knobs, const Args& args) {
  // Blocked before this function starts any thread, since new threads inherit the mask; otherwise
  // a signal could hit another thread and kill the process instead of reaching the wait. SIGHUP is
  // included because its default action would end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto started = std::chrono::steady_clock::now();
  log_line("info", "Start initial configuration in progress");
  // Checked before the configuration is read, so the told code comes out even when the file is
  // broken.
  if (knobs.exit_code) {
    log_line("fatal", fmt::format("stand-in told to exit with code {}", *knobs.exit_code));
    write_all(STDERR_FILENO, fmt::format("standin_core: exit code {} (STANDIN_CORE_EXIT_CODE)\n",
                                         *knobs.exit_code));
    return *knobs.exit_code;
  }
  check.log = [](std::string_view level, std::string_view message) { log_line(level, message); };
  auto config = load_core_config(file, check);
  if (!config) {
    log_line("fatal", fmt::format("Parse config error: {}", config.error()));
    return 1;
  }
  // An address that does not split leaves the configured one in force. An empty host part becomes
  // 127.0.0.1.
  if (args.controller) {
    if (auto split = split_host_port(*args.controller)) {
      config->controller_host = split->first.empty() ? "127.0.0.1" : split->first;
      config->controller_port = split->second;
    }
  }
  if (args.secret) config->secret = args.secret->empty() ? std::nullopt : args.secret;

  // The clock starts once the configuration has loaded and runs alongside the waits below: a crash
  // after 100 ms with a start delay of 500 ms strikes during the delay.
  if (knobs.crash_after_ms) {
    std::thread([ms = *knobs.crash_after_ms] {
      sleep_ms(ms);
      write_all(STDERR_FILENO, "standin_core: crashing as told (STANDIN_CORE_CRASH_AFTER_MS)\n");
      std::abort();
    }).detach();
  }
  // Waits on the signals instead of sleeping, so a stop request during the delay is served at
  // once.
  if (knobs.start_delay_ms > 0) {
    if (auto got = wait_ms_for_stop_signal(set, knobs.start_delay_ms)) {
      shut_down(*got, nullptr, nullptr);
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log_line("info",
           fmt::format("Initial configuration complete, total time: {}ms", elapsed.count()));

  // As in the real core, the controller comes up before the configuration is
  // applied: inbound ports and TUN follow it.
  const bool wants_tun = config->tun.enable;
  // The controller gets a copy of this configuration, so it reports TUN off until
  // set_tun_enabled() is called.
  config->tun.enable = false;
  // The table, the inbounds and the request log are declared before the controller because it is
  // handed references to them, the inbounds through its callback.
  ConnectionTable table;
  Inbounds inbounds(table, knobs.no_proxy, /*held=*/true);
  inbounds.apply(*config);
  RequestLog request_log(knobs.state_dir);
  std::unique_ptr<Controller> controller;
  // The controller is made when it has a TCP port or a Unix path to listen on. A listen failure is
  // logged and the process carries on.
  if (!knobs.no_listen && (config->controller_port != 0 || !config->controller_unix.empty())) {
    controller = std::make_unique<Controller>(
        *config, file, check, knobs, request_log, table,
        [&inbounds](const CoreConfig&, const CoreConfig& after) { inbounds.apply(after); });
    if (config->controller_port != 0) {
      if (auto address = controller->start()) {
        log_line("info", fmt::format("RESTful API listening at: {}", *address));
      } else {
        log_line("error", fmt::format("External controller listen error: {}", address.error()));
      }
    }
    if (!config->controller_unix.empty()) {
      fs::path socket = config->controller_unix;
      // A relative socket path is taken from the home directory, not from the working directory.
      if (socket.is_relative()) socket = check.home_dir / socket;
      if (auto address = controller->start_unix(socket.lexically_normal())) {
        log_line("info", fmt::format("RESTful API unix listening at: {}", *address));
      } else {
        log_line("error",
                 fmt::format("External controller unix listen error: {}", address.error()));
      }
    }
  }
  // Holds open a period in which the controller is up and the proxy ports are closed. A
  // configuration change in this time just updates the wanted ports, and release() opens the
  // latest ones.
  if (knobs.controller_first_ms > 0) {
    if (auto got = wait_ms_for_stop_signal(set, knobs.controller_first_ms)) {
      shut_down(*got, controller.get(), &inbounds);
    }
  }
  inbounds.release();
  if (wants_tun) {
    CoreConfig tun_config = *config;
    tun_config.tun.enable = true;
    // start_tun() runs even without a controller, so its outcome does not depend on one being
    // there.
    if (start_tun(tun_config) && controller) controller->set_tun_enabled(true);
  }

  // Without a deadline the wait ends only on SIGTERM or SIGINT, so the SIGTERM fallback merely
  // unwraps the optional.
  const auto got = wait_for_stop_signal(set, std::nullopt);
  shut_down(got.value_or(SIGTERM), controller.get(), &inbounds);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Knobs knobs = knobs_from_environment();
  // Recorded before the arguments are parsed, so a command line that is then rejected with status
  // 2 is recorded too.
  if (knobs.state_dir) record_invocation(*knobs.state_dir, argc, argv);

  std::string error;
  const auto args = parse_args(argc, argv, error);
  if (!args) {
    write_all(STDERR_FILENO, error + "\n");
    write_all(STDERR_FILENO, kUsage);
    return 2;
  }
  // Help wins over version, and both win over -t; neither needs a home directory or a
  // configuration file.
  if (args->help) {
    write_all(STDERR_FILENO, kUsage);
    return 0;
  }
  if (args->version) {
    write_all(STDOUT_FILENO,
              fmt::format("Mihomo Meta {} linux amd64 with go1.22.0 (stand-in)\n", knobs.version));
    return 0;
  }

  // The home directory comes from -d, else from HOME, else it is the working directory.
  fs::path home;
  if (args->home) {
    home = absolute_path(*args->home);
  } else if (const char* user_home = std::getenv("HOME")) {
    home = fs::path(user_home) / ".config" / "mihomo";
  } else {
    home = absolute_path(".");
  }
  // A relative -f is resolved against the working directory, not against -d: "-d /tmp/a -f c.yaml"
  // run in /work reads /work/c.yaml.
  const fs::path file = args->file ? absolute_path(*args->file) : home / "config.yaml";
  CheckOptions check;
  check.home_dir = home;
  if (const char* safe = std::getenv("SAFE_PATHS")) check.safe_paths = split_safe_paths(safe);
  // The knob is phrased as a negative, so its value is flipped here: the check is on unless the
  // knob turns it off.
  check.check_geoip = !knobs.no_geodata_check;
  check.require_geodata = knobs.require_geodata;
  if (args->test) return run_test(file, check, knobs);
  return run_core(file, check, knobs, *args);
}
