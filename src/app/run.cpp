#include "app/run.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/shell_path_provider.h"
#include "platform/known_folders.h"
#include "px/api/metadata_store.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "shell/bridge/loopback_bridge.h"
#include "state/app_state.h"
#include "state/metadata_backend.h"

namespace pexora::app {
namespace {

constexpr std::string_view log_target = "pexora_lib";

constexpr std::string_view kUsage =
    "usage: Trovadex --headless --bridge 127.0.0.1:PORT [--operator-config PATH]\n";

// The first of: the data directory's "logs", the roaming folder joined with
// the display name and "logs", and "./logs".
std::filesystem::path choose_log_dir() {
  if (auto dir = px::logs_dir()) return *dir;
  if (auto roaming = platform::system_known_folders().get(platform::KnownFolder::RoamingAppData)) {
    return *roaming / kDisplayName / px::kLogsDirName;
  }
  return std::filesystem::path(".") / px::kLogsDirName;
}

// Turns SIGINT and SIGTERM into a clean exit of the event loop.
class SignalWatcher {
 public:
  explicit SignalWatcher(shell::Shell& shell)
      : thread_([&shell](std::stop_token stop) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          timespec tick{0, 200'000'000};
          while (!stop.stop_requested()) {
            if (sigtimedwait(&set, nullptr, &tick) > 0) {
              shell.exit(0);
              return;
            }
          }
        }) {}

  // Blocks the signals in the calling thread and in every thread it starts
  // later, so that only the watcher receives them.
  static void block_in_process() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  std::jthread thread_;
};

}  // namespace

std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string_view option) -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", option));
      return args[++i];
    };
    if (arg == "--headless") {
      cl.headless = true;
    } else if (arg == "--minimized") {
      cl.minimized = true;
    } else if (arg == "--bridge") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      cl.bridge = *v;
    } else if (arg == "--operator-config") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      cl.operator_config = *v;
    } else if (arg.starts_with("--")) {
      return std::unexpected(fmt::format("unknown option {}", arg));
    } else {
      cl.links.push_back(arg);
    }
  }
  return cl;
}

void app_setup(std::shared_ptr<shell::Shell> shell, const OperatorConfig& config) {
  set_app_handle(std::move(shell));
  px::init_paths(std::make_unique<ShellPathProvider>(platform::system_known_folders()));
  px::api::init_metadata_store(std::make_shared<state::AppDataMetadataBackend>());
  apply_operator_keys(config);

  std::filesystem::path log_dir = choose_log_dir();
  fmt::print(stderr, "Logger initialized, log_dir: {}\n", log_dir.string());
  utils::LogConfig log_config;
  log_config.level = px::log::Level::Info;
  log_config.log_dir = log_dir;
  log_config.console_output = false;
  log_config.scramble_file = true;
  log_config.scramble_key = config.log_scramble_key;
  if (auto started = utils::init_logger(std::move(log_config)); !started) {
    // The display text alone would hide why; the message carries the reason.
    fmt::print(stderr, "Failed to initialize logger: {}\n", started.error().message());
  }
  PX_INFO("{} starting...", kDisplayName);
  PX_INFO("Global AppHandle initialized");
}

int run_application(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cl = parse_command_line(args);
  if (!cl) {
    fmt::print(stderr, "{}\n{}", cl.error(), kUsage);
    return 2;
  }
  if (!cl->headless || !cl->bridge) {
    fmt::print(stderr,
               "this build runs without a window only; start it with --headless --bridge\n{}",
               kUsage);
    return 2;
  }
  auto address = shell::parse_bridge_address(*cl->bridge);
  if (!address) {
    fmt::print(stderr, "{}\n", address.error());
    return 2;
  }
  OperatorConfig op_config;
  if (auto path = operator_config_path(cl->operator_config)) {
    auto loaded = load_operator_config(*path);
    if (!loaded) {
      fmt::print(stderr, "Failed to load operator configuration: {}\n", loaded.error());
      return 2;
    }
    op_config = *loaded;
  }

  SignalWatcher::block_in_process();
  auto state = std::make_shared<AppState>();
  const CommandTable table = build_command_table();
  px::Runtime runtime;
  px::set_process_runtime(&runtime);
  Dispatcher dispatcher(table, runtime, state);
  auto bridge = std::make_shared<shell::LoopbackBridge>(dispatcher, *address);

  app_setup(bridge, op_config);
  if (auto started = bridge->start(); !started) {
    PX_ERROR("Failed to start the loopback bridge: {}", started.error());
    fmt::print(stderr, "Failed to start the loopback bridge: {}\n", started.error());
    return 1;
  }
  std::fputs((bridge->announcement() + "\n").c_str(), stdout);
  std::fflush(stdout);

  int code = 0;
  {
    SignalWatcher watcher(*bridge);
    code = bridge->run();
  }
  PX_INFO("Application exiting, shutting down the bridge");
  bridge->stop();
  runtime.shutdown();
  px::set_process_runtime(nullptr);
  return code;
}

}  // namespace pexora::app
