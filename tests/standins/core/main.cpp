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
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // flags end at the first non-flag
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> inline_value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= argc) {
        error = fmt::format("flag needs an argument: -{}", arg);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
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
      args.help = true;
    } else {
      error = fmt::format("flag provided but not defined: -{}", arg);
      return std::nullopt;
    }
  }
  return args;
}

fs::path absolute_path(const std::string& text) {
  std::error_code ec;
  fs::path path = fs::absolute(text, ec);
  return ec ? fs::path(text) : path.lexically_normal();
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int run_test(const fs::path& file, const CheckOptions& check, const Knobs& knobs) {
  sleep_ms(knobs.test_delay_ms);
  const auto config = load_core_config(file, check);
  const int fd = knobs.test_output == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
  const bool quiet = knobs.test_output == "none";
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
class Inbounds {
 public:
  Inbounds(ConnectionTable& table, bool disabled) : table_(table), disabled_(disabled) {}

  void apply(const CoreConfig& config) {
    std::lock_guard lock(mutex_);
    const std::array<std::pair<std::string_view, int>, 3> wanted = {{
        {"HTTP", config.port},
        {"SOCKS", config.socks_port},
        {"Mixed(http+socks)", config.mixed_port},
    }};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const auto [label, port] = wanted[i];
      auto& slot = slots_[i];
      if (disabled_ || slot.port == port) continue;
      slot.inbound.reset();
      slot.port = port;
      if (port == 0) continue;
      slot.inbound = std::make_unique<MixedInbound>(table_);
      if (auto started = slot.inbound->start(port); !started) {
        log_line("error", fmt::format("Start {} server error: {}", label, started.error()));
        slot.inbound.reset();
      } else {
        log_line("info", fmt::format("{} proxy listening at: 127.0.0.1:{}", label, port));
      }
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) slot.inbound.reset();
  }

 private:
  struct Slot {
    int port = 0;
    std::unique_ptr<MixedInbound> inbound;
  };
  ConnectionTable& table_;
  bool disabled_;
  std::mutex mutex_;
  std::array<Slot, 3> slots_;
};

// Waits up to ms for SIGTERM or SIGINT (blocked in every thread); true when one came.
bool wait_for_stop_signal(const sigset_t& set, std::optional<int> ms) {
  while (true) {
    int got = 0;
    if (!ms) {
      if (::sigwait(&set, &got) != 0) continue;
    } else {
      timespec timeout{*ms / 1000, static_cast<long>(*ms % 1000) * 1'000'000L};
      got = ::sigtimedwait(&set, nullptr, &timeout);
      if (got < 0) return false;  // time-out (or interrupted: carry on)
    }
    if (got == SIGTERM || got == SIGINT) return true;
  }
}

int run_core(const fs::path& file, const CheckOptions& check, const Knobs& knobs,
             const Args& args) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto started = std::chrono::steady_clock::now();
  log_line("info", "Start initial configuration in progress");
  if (knobs.exit_code) {
    log_line("fatal", fmt::format("stand-in told to exit with code {}", *knobs.exit_code));
    write_all(STDERR_FILENO, fmt::format("standin_core: exit code {} (STANDIN_CORE_EXIT_CODE)\n",
                                         *knobs.exit_code));
    return *knobs.exit_code;
  }
  auto config = load_core_config(file, check);
  if (!config) {
    log_line("fatal", fmt::format("Parse config error: {}", config.error()));
    return 1;
  }
  if (args.controller) {
    if (auto split = split_host_port(*args.controller)) {
      config->controller_host = split->first.empty() ? "127.0.0.1" : split->first;
      config->controller_port = split->second;
    }
  }
  if (args.secret) config->secret = args.secret->empty() ? std::nullopt : args.secret;

  if (knobs.crash_after_ms) {
    std::thread([ms = *knobs.crash_after_ms] {
      sleep_ms(ms);
      write_all(STDERR_FILENO, "standin_core: crashing as told (STANDIN_CORE_CRASH_AFTER_MS)\n");
      std::abort();
    }).detach();
  }
  if (knobs.start_delay_ms > 0 && wait_for_stop_signal(set, knobs.start_delay_ms)) {
    std::_Exit(0);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log_line("info",
           fmt::format("Initial configuration complete, total time: {}ms", elapsed.count()));

  ConnectionTable table;
  Inbounds inbounds(table, knobs.no_proxy);
  inbounds.apply(*config);
  RequestLog request_log(knobs.state_dir);
  std::unique_ptr<Controller> controller;
  if (!knobs.no_listen && config->controller_port != 0) {
    controller = std::make_unique<Controller>(
        *config, file, check, knobs, request_log, table,
        [&inbounds](const CoreConfig&, const CoreConfig& after) { inbounds.apply(after); });
    if (auto address = controller->start()) {
      log_line("info", fmt::format("RESTful API listening at: {}", *address));
    } else {
      log_line("error", fmt::format("External controller listen error: {}", address.error()));
    }
  }

  wait_for_stop_signal(set, std::nullopt);
  log_line("warning", "Mihomo shutting down");
  if (controller) controller->stop();
  inbounds.stop();
  // Relays may still run on detached threads; leave without static destructors.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Knobs knobs = knobs_from_environment();
  if (knobs.state_dir) record_invocation(*knobs.state_dir, argc, argv);

  std::string error;
  const auto args = parse_args(argc, argv, error);
  if (!args) {
    write_all(STDERR_FILENO, error + "\n");
    write_all(STDERR_FILENO, kUsage);
    return 2;
  }
  if (args->help) {
    write_all(STDERR_FILENO, kUsage);
    return 0;
  }
  if (args->version) {
    write_all(STDOUT_FILENO,
              fmt::format("Mihomo Meta {} linux amd64 with go1.22.0 (stand-in)\n", knobs.version));
    return 0;
  }

  fs::path home;
  if (args->home) {
    home = absolute_path(*args->home);
  } else if (const char* user_home = std::getenv("HOME")) {
    home = fs::path(user_home) / ".config" / "mihomo";
  } else {
    home = absolute_path(".");
  }
  const fs::path file = args->file ? absolute_path(*args->file) : home / "config.yaml";
  const CheckOptions check{home, knobs.require_geodata};
  if (args->test) return run_test(file, check, knobs);
  return run_core(file, check, knobs, *args);
}
