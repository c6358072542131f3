// The program's start: the command line, the headless and desktop runs, the
// setup of the process-wide parts and the exit's clean-up.
#include "program/run.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "core/api/controller_client.h"
#include "core/manager.h"
#include "core/service_client.h"
#include "events/status.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "platform/url_scheme.h"
#include "program/desktop_loader.h"
#include "program/shell_path_provider.h"
#include "px/api/metadata_store.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/memory_trim.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "service/client.h"
#include "shell/bridge/loopback_bridge.h"
#include "shell/gtk/deep_link.h"
#include "state/app_state.h"
#include "state/metadata_backend.h"
#include "state/window_state_file.h"
#include "system/network_monitor.h"
#include "system/proxy.h"
#include "utils/geoip.h"
#include "vpn-plugin/vpn_plugin.h"

namespace pexora::app {
namespace {

constexpr std::string_view kRunLog = "pexora_lib";
// The tray's setup records carry the tray module's target.
constexpr std::string_view kTrayLog = "pexora_lib::tray";

constexpr std::string_view kUsage =
    "usage: Trovadex [--minimized] [--operator-config PATH] [LINK...]\n"
    "       Trovadex --headless --bridge 127.0.0.1:PORT [--operator-config PATH]\n";

// Beyond every step's own time-out, so that exit never hangs.
constexpr auto kCleanupLimit = std::chrono::seconds(30);
// The pools and loops end after the clean-up; a command still running past
// this (a long wait it cannot be woken from) does not hold the exit.
constexpr auto kTeardownLimit = std::chrono::seconds(5);
constexpr auto kServiceStopWait = std::chrono::seconds(2);
constexpr auto kServicePollInterval = std::chrono::milliseconds(100);

// The first of: the data directory's "logs", the roaming folder joined with
// the display name and "logs", and "./logs".
std::filesystem::path choose_log_dir() {
  if (auto dir = px::logs_dir()) return *dir;
  if (auto roaming = platform::system_known_folders().get(platform::KnownFolder::RoamingAppData)) {
    return *roaming / kDisplayName / px::kLogsDirName;
  }
  return std::filesystem::path(".") / px::kLogsDirName;
}

// SIGINT and SIGTERM (the system's requests to end) end the program the way
// the tray's quit does: the shell's loop ends and the clean-up runs. Blocked
// in every thread from the start; platform/termination_signals.h says what a
// second request does.
std::unique_ptr<platform::TerminationWatch> watch_for_exit(shell::Shell& shell) {
  return platform::watch_termination_signals([&shell](std::string_view name) {
    PX_INFO(kRunLog, "Received {}, exiting", name);
    shell.exit(0);
  });
}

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

namespace {

void start_network_monitor_task() {
  px::Runtime* rt = px::process_runtime();
  if (rt == nullptr) return;
  rt->spawn([handle = app_handle()] {
    system::start_network_monitor(handle);
    PX_INFO(kRunLog, "Network monitor started");
  });
}

}  // namespace

void app_setup(std::shared_ptr<shell::Shell> shell, const OperatorConfig& config,
               shell::Desktop* desktop, const AppContext* context) {
  set_app_handle(std::move(shell));
  px::init_paths(std::make_unique<ShellPathProvider>(platform::system_known_folders()));
  px::api::init_metadata_store(std::make_shared<state::AppDataMetadataBackend>());
  apply_operator_keys(config);
  // The one core manager, reaching the helper service over its pipe.
  auto core_options = core::program_core_options();
  if (config.core_check_timeout) core_options.config_check_timeout = *config.core_check_timeout;
  if (config.core_ready_timeout) core_options.ready_timeout = *config.core_ready_timeout;
  core_options.service = [pipe = std::make_shared<service::PipeServiceClient>()] { return pipe; };
  if (!core::install_core_manager(std::make_shared<core::CoreManager>(std::move(core_options)))) {
    px::fatal("The core manager was in use before the setup");
  }

  if (desktop != nullptr) {
    // No native frame on any system here; only Windows 11 would add the
    // native shadow and corners.
    desktop->style_main_window();
    PX_INFO(kRunLog, "Windows 10: decorations=false, shadow-sm=false (no rounded corners)");
    PX_INFO(kRunLog, "Custom titlebar enabled (decorations disabled via config)");
  }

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
  PX_INFO(kRunLog, "{} starting...", kDisplayName);
  PX_INFO(kRunLog, "Global AppHandle initialized");
  // Temporary files of replaced files that a kill left behind.
  for (auto dir : {px::config_dir(), px::app_data_dir()}) {
    if (!dir) continue;
    if (std::size_t swept = px::sweep_stale_temporaries(*dir); swept > 0) {
      PX_INFO(kRunLog, "Removed {} stale temporary file(s) from {}", swept, dir->string());
    }
  }
  // A proxy that a killed run left pointing at its core goes before any
  // command or task can use the network through it.
  system::clear_proxy_left_by_earlier_run();
  if (px::Runtime* rt = px::process_runtime()) rt->spawn([] { utils::init_geoip(); });
  if (desktop == nullptr || context == nullptr) {
    start_network_monitor_task();
    return;
  }

  PX_INFO(kTrayLog, "Initializing system tray...");
  if (auto tray = desktop->create_tray(); tray) {
    PX_INFO(kTrayLog, "System tray initialized successfully");
  } else {
    PX_ERROR(kTrayLog, "Failed to initialize system tray: {}", tray.error());
  }

  if (const auto window = desktop->shell(); window->window_exists(shell::kMainWindow)) {
    window->show_window(shell::kMainWindow);
    window->focus_window(shell::kMainWindow);
    PX_INFO(kRunLog, "Main window shown");
  }

  for (std::string_view scheme : context->deep_link_schemes) {
    if (auto registered = platform::register_url_scheme(scheme, context->identifier); !registered) {
      PX_WARN(kRunLog, "Failed to register deep link schemes: {}", registered.error());
      break;
    }
  }
  PX_INFO(kRunLog, "Deep link handler registered for pexoraapp:// scheme");
  start_network_monitor_task();
}

void exit_cleanup(core::CoreManager& manager, core::ServiceClient& service, ExitWaits waits) {
  system::clear_program_proxy_at_exit();
  core::CoreStatus status = manager.status();
  if (!status.service_mode) {
    [[maybe_unused]] auto stopped = manager.stop();
    return;
  }
  PX_INFO(kRunLog, "Stopping service mode core...");
  core::api::CoreApiClient client = manager.api_client();
  nlohmann::ordered_json tun_off = {{"tun", {{"enable", false}}}};
  [[maybe_unused]] auto patched = core::api::patch_core_config_json(client, tun_off);
  [[maybe_unused]] auto stop = service.stop();
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < waits.service_stop_wait) {
    auto reply = service.status();
    if (!reply || reply->starts_with("Stopped")) break;
    std::this_thread::sleep_for(waits.service_poll_interval);
  }
  // The manager keeps its service mode: the process ends next.
  PX_INFO(kRunLog, "Service mode core stopped");
}

void exit_cleanup() {
  auto manager = core::core_manager();
  exit_cleanup(*manager, *manager->service_client(),
               ExitWaits{kServiceStopWait, kServicePollInterval});
}

namespace {

// Runs a step on a thread of its own and waits for it at most limit; false
// when it did not finish in time. A fault inside it is absorbed: one step
// must not stop the exit.
bool finished_within(std::chrono::milliseconds limit, std::function<void()> step) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, step = std::move(step)] {
    try {
      if (step) step();
    } catch (...) {
    }
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace

bool run_exit_cleanup(std::chrono::milliseconds limit, std::function<void()> cleanup) {
  if (!cleanup) cleanup = [] { exit_cleanup(); };
  if (finished_within(limit, std::move(cleanup))) return true;
  PX_WARN(kRunLog, "Cleanup did not finish within {} ms; exiting", limit.count());
  return false;
}

void run_exit_sequence(int code, const ExitSequence& steps) {
  PX_INFO(kRunLog, "Application exiting, cleaning up...");
  // The monitor goes first: a network change now would restart the core and
  // set the proxy again behind the clean-up. One that cannot be stopped in
  // time (a reaction waiting on a restart) does not keep the clean-up from
  // running; the monitor asked to stop starts nothing of its own meanwhile.
  const bool monitor_stopped = finished_within(steps.teardown_limit, steps.stop_monitor);
  if (!monitor_stopped) {
    PX_WARN(kRunLog, "The network monitor did not stop within {} ms; cleaning up all the same",
            steps.teardown_limit.count());
  }
  const bool cleaned = run_exit_cleanup(steps.cleanup_limit, steps.cleanup);
  PX_INFO(kRunLog, "Cleanup completed");
  // What a step still running uses is not torn down under it: the process
  // ends at once instead (the clean-up that matters has run or had its time).
  if (!monitor_stopped || !cleaned) {
    steps.end_process(code);
    return;
  }
  if (steps.release_shell) steps.release_shell();
  if (!finished_within(steps.teardown_limit, steps.stop_runtime)) {
    PX_WARN(kRunLog, "The worker pools did not end within {} ms; exiting",
            steps.teardown_limit.count());
    steps.end_process(code);
  }
}

namespace {

// The exit of both runs once their shell's loop has ended: the proxy this
// run wrote and the core it started do not outlive it; the monitor's loop
// holds the shell, which stays until release_shell. The pools and loops end
// last.
void shut_down(int code, px::Runtime& runtime, std::function<void()> release_shell) {
  ExitSequence steps;
  // The status loop as well, which runs while a started core does: it would
  // take the core that the clean-up stops in the helper service for a crash
  // and start it again.
  steps.stop_monitor = [] {
    system::network_monitor().stop();
    events::StatusEmitter::instance().stop();
  };
  steps.release_shell = std::move(release_shell);
  steps.stop_runtime = [&runtime] { runtime.shutdown(); };
  steps.teardown_limit = kTeardownLimit;
  steps.cleanup_limit = kCleanupLimit;
  run_exit_sequence(code, steps);
  px::set_process_runtime(nullptr);
}

// The program's own shell plugins, registered after the shell's own
// facilities and before the managed state.
std::shared_ptr<app::PluginHost> program_plugins() {
  auto host = std::make_shared<app::PluginHost>();
  host->add(std::make_shared<vpn_plugin::VpnPlugin>());
  return host;
}

// Their setup hooks run once the log is up, so that what they record is
// kept; none of them fails on the desktop.
void start_plugins(app::PluginHost& plugins) {
  if (auto started = plugins.setup_all(); !started) {
    PX_ERROR(kRunLog, "Failed to start the plugins: {}", started.error());
  }
}

int run_headless(const CommandLine& cl, const OperatorConfig& op_config) {
  auto address = shell::parse_bridge_address(*cl.bridge);
  if (!address) {
    fmt::print(stderr, "{}\n", address.error());
    return 2;
  }
  platform::block_termination_signals();
  const auto plugins = program_plugins();
  auto state = std::make_shared<AppState>();
  const CommandTable table = build_command_table();
  px::Runtime runtime;
  px::set_process_runtime(&runtime);
  Dispatcher dispatcher(table, runtime, state);
  auto bridge = std::make_shared<shell::LoopbackBridge>(dispatcher, *address);
  bridge->set_plugins(plugins.get());

  app_setup(bridge, op_config);
  start_plugins(*plugins);
  if (auto started = bridge->start(); !started) {
    PX_ERROR(kRunLog, "Failed to start the loopback bridge: {}", started.error());
    fmt::print(stderr, "Failed to start the loopback bridge: {}\n", started.error());
    return 1;
  }
  std::fputs((bridge->announcement() + "\n").c_str(), stdout);
  std::fflush(stdout);

  int code = 0;
  {
    auto watch = watch_for_exit(*bridge);
    code = bridge->run();
  }
  PX_INFO(kRunLog, "Application exiting, shutting down the bridge");
  bridge->stop();
  shut_down(code, runtime, [] {});
  return code;
}

std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

int run_desktop(const std::vector<std::string>& args, const CommandLine& cl,
                const OperatorConfig& op_config) {
  platform::block_termination_signals();
  // A second start hands its arguments to the running instance and ends.
  std::unique_ptr<platform::SingleInstance> instance;
  if (auto acquired =
          platform::acquire_single_instance(kBundleIdentifier, {args, current_directory()});
      !acquired) {
    fmt::print(stderr, "Single instance unavailable: {}\n", acquired.error());
  } else if (std::holds_alternative<platform::SingleInstance::Forwarded>(*acquired)) {
    return 0;
  } else {
    instance = std::move(std::get<std::unique_ptr<platform::SingleInstance>>(*acquired));
  }

  // The system proxy's settings store is made before the toolkit can make it
  // on this thread (see the GSettings backend).
  system::install_system_proxy(system::SystemProxyParts{platform::make_system_proxy_store()});
  // The window, the tray and the toolkit come from the desktop module.
  auto module_path = desktop_module_path();
  auto module = module_path ? load_desktop_module(*module_path)
                            : std::expected<const shell::DesktopModule*, std::string>(
                                  std::unexpected(module_path.error()));
  if (!module) {
    fmt::print(stderr, "Cannot start the window: {}\n", module.error());
    return 1;
  }
  if (auto toolkit = (*module)->init_toolkit(); !toolkit) {
    fmt::print(stderr, "{}\n", toolkit.error());
    return 1;
  }
  const AppContext context = build_app_context_on_thread();
  const auto plugins = program_plugins();
  auto state = std::make_shared<AppState>();
  const CommandTable table = build_command_table();
  px::Runtime runtime;
  px::set_process_runtime(&runtime);
  Dispatcher dispatcher(table, runtime, state);

  shell::DesktopOptions options;
  if (auto roaming = platform::system_known_folders().get(platform::KnownFolder::RoamingAppData)) {
    options.window_state_file = *roaming / kBundleIdentifier / pexora::state::kWindowStateFileName;
  }
  const std::vector<std::string> start_links = shell::links_among(cl.links);
  options.start_links = start_links;
  options.plugins = plugins.get();
  std::unique_ptr<shell::Desktop> desktop = (*module)->create(dispatcher, context, options);
  const std::shared_ptr<shell::Shell> window = desktop->shell();
  desktop->create_main_window();

  app_setup(window, op_config, desktop.get(), &context);
  // The links this start was given reach the handler as a later start's do;
  // the page gets the events once it listens.
  if (!start_links.empty()) shell::handle_deep_link(nlohmann::json(start_links));
  start_plugins(*plugins);
  if (instance) {
    shell::Desktop* target = desktop.get();
    instance->serve([target](platform::SecondStart start) {
      target->deliver_second_start(std::move(start.args));
    });
  }
  desktop->start_test_control();

  int code = 0;
  {
    auto watch = watch_for_exit(*window);
    code = window->run();
  }
  desktop->save_window_state();
  bool restart = false;
  shut_down(code, runtime, [&] {
    desktop->stop_test_control();
    instance.reset();
    restart = desktop->restart_requested();
    desktop->destroy_windows();
  });
  // Started again as it was started, once nothing of this run holds the
  // single instance or the clean-up's work.
  if (restart) {
    PX_INFO(kRunLog, "Application restarting");
    if (auto again = platform::start_again(args); !again) {
      PX_ERROR(kRunLog, "Failed to restart the application: {}", again.error());
    }
  }
  return code;
}

}  // namespace

int run_application(int argc, char** argv) {
  // Before any thread: the trimmer can then give back all the heap the large
  // calls freed.
  px::use_one_heap_arena();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cl = parse_command_line(args);
  if (!cl) {
    fmt::print(stderr, "{}\n{}", cl.error(), kUsage);
    return 2;
  }
  if (cl->headless != cl->bridge.has_value()) {
    fmt::print(stderr, "--headless and --bridge go together\n{}", kUsage);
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
  if (cl->headless) return run_headless(*cl, op_config);
  return run_desktop(args, *cl, op_config);
}

}  // namespace pexora::app
