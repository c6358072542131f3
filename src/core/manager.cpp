#include "core/manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "core/controller_secret.h"
#include "core/geodata.h"
#include "core/locate.h"
#include "px/config/mihomo/ports.h"
#include "px/config/yaml/node.h"
#include "px/config/yaml/read.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"

namespace pexora::core {
namespace {

constexpr std::string_view kManagerLog = "pexora_lib::core::manager";

namespace fs = std::filesystem;
using px::AppError;
using Clock = std::chrono::steady_clock;

// A configuration file is small; anything bigger is not one we wrote.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

px::CausePtr cause(std::string text) {
  return std::make_shared<const px::ErrorCause>(std::move(text));
}

std::string quoted_path(const fs::path& p) {
  return px::debug_quoted(p.string());
}

std::string path_text(const fs::path& p) {
  return px::lossy_utf8(p.string());
}

std::string debug_string(const platform::Termination& t) {
  return fmt::format("Termination {{ exit_code: {}, signal: {} }}", optional_text(t.exit_code),
                     optional_text(t.signal));
}

std::string duration_text(Clock::duration d) {
  return px::log::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

std::string optional_text(const std::optional<int>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string core_output_text(std::string_view bytes) {
  return std::string(px::trim_unicode(px::lossy_utf8(bytes)));
}

std::string_view core_mode_name(CoreMode mode) noexcept {
  switch (mode) {
    case CoreMode::Service:
      return "Service";
    case CoreMode::Sidecar:
      return "Sidecar";
    case CoreMode::NotRunning:
      break;
  }
  return "NotRunning";
}

nlohmann::ordered_json to_json(const CoreStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = status.running;
  out["mode"] = core_mode_name(status.mode);
  out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nullptr;
  out["uptime"] = status.uptime ? nlohmann::ordered_json(*status.uptime) : nullptr;
  out["service_mode"] = status.service_mode;
  return out;
}

std::string debug_string(const CoreStatus& status) {
  std::string version =
      status.version ? fmt::format("Some({})", px::debug_quoted(*status.version)) : "None";
  std::string uptime = status.uptime ? fmt::format("Some({})", *status.uptime) : "None";
  return fmt::format(
      "CoreStatus {{ running: {}, mode: {}, version: {}, uptime: {}, service_mode: {} }}",
      status.running, core_mode_name(status.mode), version, uptime, status.service_mode);
}

std::string controller_base_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

namespace {

struct WrittenConfig {
  fs::path path;
  std::uintmax_t size = 0;
  fs::file_time_type written;
  ConfigController controller;
};

std::mutex g_written_mutex;
std::optional<WrittenConfig> g_written;

// What the file as last written tells, while it is unchanged.
std::optional<ConfigController> written_config_controller(const fs::path& path) {
  std::lock_guard lock(g_written_mutex);
  if (!g_written || g_written->path != path) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size != g_written->size) return std::nullopt;
  const auto written = fs::last_write_time(path, ec);
  if (ec || written != g_written->written) return std::nullopt;
  return g_written->controller;
}

std::optional<std::string> secret_of(const std::string* value) {
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

}  // namespace

void note_written_config(const fs::path& path, std::size_t size,
                         const std::string* controller_value, const std::string* secret_value) {
  WrittenConfig noted;
  noted.path = path;
  noted.size = size;
  // What reading the file would give: a file over the cap is not read.
  if (size <= kMaxConfigBytes) {
    noted.controller.read = true;
    noted.controller.secret = secret_of(secret_value);
    if (controller_value != nullptr) {
      noted.controller.port = px::config::mihomo::controller_address_port(*controller_value)
                                  .value_or(kDefaultControllerPort);
    }
  }
  std::error_code ec;
  const auto file_size = fs::file_size(path, ec);
  if (!ec) noted.written = fs::last_write_time(path, ec);
  std::lock_guard lock(g_written_mutex);
  if (ec || file_size != size) {
    g_written.reset();
    return;
  }
  g_written = std::move(noted);
}

ConfigController read_config_controller(const fs::path& config_path) {
  if (auto noted = written_config_controller(config_path)) return *noted;
  ConfigController out;
  auto bytes = px::read_file(config_path, kMaxConfigBytes);
  if (!bytes || px::find_utf8_error(*bytes)) return out;
  auto root = px::yaml::parse_document(*bytes);
  if (!root || !root->is_mapping()) return out;
  out.read = true;
  // The core reads any scalar here as its text ("secret: 1234" is "1234").
  const px::yaml::Node* secret = root->find("secret");
  if (secret != nullptr && secret->is_scalar() && !secret->is_null()) {
    out.secret = secret_of(&secret->scalar_text());
  }
  const std::string* address = px::yaml::read_text(root->find("external-controller"));
  if (address != nullptr) {
    out.port =
        px::config::mihomo::controller_address_port(*address).value_or(kDefaultControllerPort);
  }
  return out;
}

std::uint16_t read_config_controller_port(const fs::path& config_path) {
  return read_config_controller(config_path).port;
}

// The channel from the output reader to the start that waits: fired once
// with the termination record, or closed without one when the reader goes.
struct CoreManager::ExitSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<platform::Termination> record;

  void finish(std::optional<platform::Termination> value) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      record = std::move(value);
    }
    changed.notify_all();
  }
  // True when it completed within the time; never waits past it.
  bool wait_for(Clock::duration d) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, d, [&] { return done; });
  }
  bool completed() {
    std::lock_guard lock(mutex);
    return done;
  }
  std::optional<int> exit_code() {
    std::lock_guard lock(mutex);
    return record ? record->exit_code : std::nullopt;
  }
};

namespace {

// Held by the output reader; dropping it unfired closes the signal.
struct ExitSender {
  std::shared_ptr<void> keep;
  std::function<void(std::optional<platform::Termination>)> finish;
  ~ExitSender() { finish(std::nullopt); }
};

}  // namespace

CoreManager::CoreManager(CoreManagerOptions options)
    : options_(std::move(options)),
      api_(api::new_core_api_client(std::string(kDefaultControllerBaseUrl), std::nullopt)) {}

CoreManager::~CoreManager() = default;

Clock::time_point CoreManager::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

std::shared_ptr<ServiceClient> CoreManager::service_client() const {
  if (options_.service) {
    if (auto s = options_.service()) return s;
  }
  // Never freed: the exit's clean-up may ask after static destruction began.
  static const auto* unavailable =
      new std::shared_ptr<ServiceClient>(std::make_shared<UnavailableServiceClient>());
  return *unavailable;
}

CoreMode CoreManager::mode() const {
  std::shared_lock lock(mode_mutex_);
  return mode_;
}

std::uint64_t CoreManager::mode_changes() const {
  std::shared_lock lock(mode_mutex_);
  return mode_changes_;
}

void CoreManager::set_mode(CoreMode mode, std::string_view log_line) {
  std::unique_lock lock(mode_mutex_);
  mode_ = mode;
  ++mode_changes_;
  if (!log_line.empty()) PX_INFO(kManagerLog, "{}", log_line);
}

bool CoreManager::stopped_on_purpose() const {
  std::shared_lock lock(mode_mutex_);
  return stopped_on_purpose_;
}

void CoreManager::mark_stopped_on_purpose(bool stopped) {
  std::unique_lock lock(mode_mutex_);
  stopped_on_purpose_ = stopped;
}

Clock::time_point CoreManager::ready_now() const {
  return options_.ready_clock ? options_.ready_clock() : Clock::now();
}

std::optional<fs::path> CoreManager::config_path() const {
  std::shared_lock lock(config_path_mutex_);
  return config_path_;
}

std::optional<fs::path> CoreManager::child_home() const {
  std::shared_lock lock(config_path_mutex_);
  return child_home_;
}

std::uint32_t CoreManager::restart_count() const {
  std::shared_lock lock(restart_count_mutex_);
  return restart_count_;
}

std::optional<pid_t> CoreManager::child_pid() const {
  std::shared_lock lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

bool CoreManager::child_ended() const {
  std::shared_lock lock(child_mutex_);
  return child_ && !child_->running();
}

CoreStatus CoreManager::status() {
  CoreMode m = mode();
  if (m == CoreMode::NotRunning) return CoreStatus{};
  // The mode stays until a start or stop; the front end asks whether to
  // start a core, and a dead one is none to connect through.
  if (m == CoreMode::Sidecar && child_ended()) return CoreStatus{};
  CoreStatus out;
  out.running = true;
  out.mode = m;
  out.service_mode = m == CoreMode::Service;
  // A copy: no lock is held across the controller request.
  if (auto v = api::core_health_check(api_client())) out.version = std::move(v->version);
  std::shared_lock lock(start_time_mutex_);
  if (start_time_) {
    auto elapsed = now() - *start_time_;
    out.uptime = elapsed.count() < 0
                     ? 0
                     : static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  return out;
}

std::expected<void, AppError> CoreManager::stop() {
  std::lock_guard lifecycle(lifecycle_);
  return stop_locked();
}

std::expected<void, AppError> CoreManager::stop_locked() {
  CoreMode m = mode();
  if (m == CoreMode::NotRunning) return {};
  // Marked before the core is told to go: the status emitter that finds it
  // silent meanwhile must not take the stop for a crash.
  mark_stopped_on_purpose(true);
  PX_INFO(kManagerLog, "Stopping Mihomo core (mode: {})...", core_mode_name(m));
  if (m == CoreMode::Service) {
    if (auto stopped = service_client()->stop(); !stopped) {
      PX_WARN(kManagerLog, "Failed to stop core via service: {}", stopped.error());
    }
  } else {
    end_current_child(false);
  }
  set_mode(CoreMode::NotRunning);
  {
    std::unique_lock lock(start_time_mutex_);
    start_time_.reset();
  }
  PX_INFO(kManagerLog, "Mihomo core stopped");
  return {};
}

void CoreManager::end_current_child(bool failed_start) {
  std::unique_ptr<platform::ChildProcess> child;
  {
    // Taken out at once, so that nobody waits on the lock while the core
    // shuts down, and the status emitter sees a stop, not a crash.
    std::unique_lock lock(child_mutex_);
    child = std::move(child_);
  }
  if (!child) return;
  const pid_t pid = child->pid();
  if (!end_child(*child)) {
    PX_WARN(kManagerLog, "Failed to kill sidecar (PID: {}): {}", pid,
            "the process had already exited");
  } else if (failed_start) {
    PX_INFO(kManagerLog, "Killed failed sidecar (PID: {})", pid);
  } else {
    PX_INFO(kManagerLog, "Sidecar killed (PID: {})", pid);
  }
  // Destroyed here, reaped already: joins the handle's reader thread.
}

bool CoreManager::end_child(platform::ChildProcess& child) {
  if (!child.terminate(options_.stop_grace)) return false;
  if (auto ended = child.wait_for(std::chrono::milliseconds(0));
      ended && platform::ended_by_force(*ended)) {
    PX_WARN(kManagerLog, "Sidecar did not exit within {} of SIGTERM and was killed (PID: {})",
            duration_text(options_.stop_grace), child.pid());
  }
  return true;
}

std::optional<std::string> CoreManager::start_secret() const {
  if (!options_.controller_secret) return api_client().secret;
  std::optional<std::string> secret = options_.controller_secret();
  if (secret && secret->empty()) secret.reset();
  return secret;
}

std::uint16_t CoreManager::aim_at_config(const fs::path& config,
                                         std::optional<std::string> fallback_secret) {
  ConfigController controller = read_config_controller(config);
  set_api_endpoint(controller_base_url(controller.port),
                   controller.read ? std::move(controller.secret) : std::move(fallback_secret));
  return controller.port;
}

void CoreManager::before_run(const fs::path& config) const {
  if (options_.before_run) options_.before_run(config);
}

api::CoreApiClient CoreManager::api_client() const {
  std::shared_lock lock(api_mutex_);
  return api_;
}

bool CoreManager::is_healthy() {
  if (mode() == CoreMode::NotRunning) return false;
  return api::core_health_check(api_client()).has_value();
}

void CoreManager::set_api_endpoint(std::string base_url, std::optional<std::string> secret) {
  std::unique_lock lock(api_mutex_);
  api_ = api::new_core_api_client(std::move(base_url), std::move(secret));
}

void CoreManager::set_config_path(fs::path path) {
  std::unique_lock lock(config_path_mutex_);
  config_path_ = std::move(path);
}

std::expected<void, AppError> CoreManager::restart(const fs::path& executable,
                                                   const fs::path& config) {
  std::lock_guard lifecycle(lifecycle_);
  return restart_locked(executable, config);
}

std::expected<void, AppError> CoreManager::restart_locked(const fs::path& executable,
                                                          const fs::path& config) {
  PX_INFO(kManagerLog, "Restarting Mihomo core...");
  {
    std::unique_lock lock(restart_count_mutex_);
    ++restart_count_;
  }
  const bool via_service = mode() == CoreMode::Service;
  if (auto stopped = stop_locked(); !stopped) return stopped;
  std::this_thread::sleep_for(options_.restart_delay);
  if (via_service) return start_via_service_locked(executable, config);
  // The file may name another controller port than the one the old core
  // was started with (a reload never moves the controller): the new core
  // listens where the file says, with the file's secret.
  const std::uint16_t port = aim_at_config(config, start_secret());
  PX_INFO(kManagerLog, "Restart: using controller port {}", port);
  set_config_path(config);
  return start_process_locked(config);
}

std::expected<void, AppError> CoreManager::auto_restart(const fs::path& executable,
                                                        const fs::path& config,
                                                        std::uint32_t limit) {
  std::lock_guard lifecycle(lifecycle_);
  // Looked at again under the lock: the crash the caller saw may have been a
  // stop that held the lock meanwhile.
  if (stopped_on_purpose()) {
    PX_INFO(kManagerLog, "{}", kStoppedOnPurposeText);
    return std::unexpected(AppError::e3003(std::string(kStoppedOnPurposeText)));
  }
  if (restart_count() < limit) return restart_locked(executable, config);
  return std::unexpected(AppError::e3001(std::nullopt));
}

std::expected<void, AppError> CoreManager::start_process(const fs::path& /*executable*/,
                                                         const fs::path& config) {
  // The sidecar is always the "mihomo" beside the program, whatever the
  // caller located.
  std::lock_guard lifecycle(lifecycle_);
  return start_process_locked(config);
}

std::expected<void, AppError> CoreManager::start_process_locked(const fs::path& config) {
  if (mode() != CoreMode::NotRunning) {
    PX_INFO(kManagerLog, "Core already running, stopping first...");
    if (auto stopped = stop_locked(); !stopped) return stopped;
  }
  // The program wants a core again once this start has ended, however it
  // ended: a failed start is no stop. Until then the silence of the core
  // that a restart stopped is no crash either.
  ClearMarkAtEnd clear_mark{this};
  PX_INFO_F(kManagerLog, ({{"config", quoted_path(config)}}), "Starting Mihomo core via sidecar");
  if (!px::path_exists(config)) {
    PX_ERROR(kManagerLog, "Config file not found: {}", config.string());
    return std::unexpected(AppError::e5003(config.string()));
  }
  const fs::path home = config_directory(config);
  const std::string dir_text = path_text(home);
  const std::string config_text = path_text(config);
  {
    std::unique_lock lock(config_path_mutex_);
    child_home_ = home;
  }
  before_run(config);

  if (!app::app_handle()) {
    PX_ERROR(kManagerLog, "AppHandle not initialized");
    return std::unexpected(AppError::e3003("AppHandle not initialized"));
  }
  auto program = options_.sidecar_program ? options_.sidecar_program() : sidecar_executable_path();
  if (!program) {
    PX_ERROR(kManagerLog, "Failed to create sidecar command: {}", program.error().reason());
    return std::unexpected(AppError::e1001(cause(program.error().reason())));
  }

  auto exit = std::make_shared<ExitSignal>();
  auto sender = std::make_shared<ExitSender>();
  sender->keep = exit;
  sender->finish = [raw = exit.get()](std::optional<platform::Termination> t) {
    raw->finish(std::move(t));
  };
  // The output reader: logs what the core writes and reports its end. It
  // never touches the manager, so a core that dies later changes nothing.
  auto on_event = [sender](const platform::ProcessEvent& event) {
    using Kind = platform::ProcessEvent::Kind;
    switch (event.kind) {
      case Kind::Stdout:
        PX_INFO(kManagerLog, "[stdout] {}", core_output_text(event.line));
        break;
      case Kind::Stderr:
        PX_WARN(kManagerLog, "[stderr] {}", core_output_text(event.line));
        break;
      case Kind::Terminated: {
        const platform::Termination& t = event.termination;
        if (t.exit_code) {
          PX_WARN(kManagerLog, "Mihomo process terminated: {} (exit_code={}, hex=0x{:08X})",
                  debug_string(t), *t.exit_code, static_cast<std::uint32_t>(*t.exit_code));
        } else {
          PX_WARN(kManagerLog, "Mihomo process terminated: {}", debug_string(t));
        }
        sender->finish(t);
        break;
      }
    }
  };

  platform::ProcessSpec spec;
  spec.program = *program;
  spec.args = {"-d", dir_text, "-f", config_text};
  auto spawned = platform::spawn_process(spec, std::move(on_event));
  if (!spawned) {
    PX_ERROR(kManagerLog, "Failed to spawn sidecar: {}", spawned.error());
    return std::unexpected(AppError::e1001(cause(spawned.error())));
  }
  const pid_t pid = (*spawned)->pid();
  PX_INFO(kManagerLog, "Mihomo sidecar spawned with PID: {}", pid);
  {
    std::unique_lock lock(child_mutex_);
    child_ = std::move(*spawned);
  }

  PX_INFO(kManagerLog, "Waiting for Mihomo core to become ready...");
  auto ready = wait_ready_until(options_.ready_timeout, exit.get());
  if (ready) {
    set_mode(CoreMode::Sidecar, "Core mode set to Sidecar");
    {
      std::unique_lock lock(start_time_mutex_);
      start_time_ = now();
    }
    PX_INFO(kManagerLog, "Mihomo core started successfully");
    return {};
  }

  const AppError& error = ready.error();
  PX_ERROR(kManagerLog, "Mihomo core failed to start: {}", error.reason());
  PX_INFO(kManagerLog, "Cleaning up failed core process...");
  // A core that came up only in part may have set up TUN already.
  end_current_child(true);
  set_mode(CoreMode::NotRunning, "Core mode reset to NotRunning");
  return std::unexpected(error);
}

std::expected<void, AppError> CoreManager::wait_ready(std::chrono::milliseconds timeout) {
  return wait_ready_until(timeout, nullptr);
}

std::expected<void, AppError> CoreManager::wait_ready_until(std::chrono::milliseconds timeout,
                                                            ExitSignal* exit) {
  const Clock::time_point start = ready_now();
  std::uint32_t attempts = 0;
  const Clock::duration max_pause = options_.max_ready_pause;
  Clock::duration pause = std::min<Clock::duration>(options_.first_ready_pause, max_pause);
  PX_INFO(kManagerLog, "Waiting for Mihomo core to be ready (timeout: {})", duration_text(timeout));
  auto exited = [&] { return std::unexpected(AppError::e3001(exit->exit_code())); };
  for (;;) {
    if (exit != nullptr && exit->completed()) return exited();
    const Clock::duration elapsed = ready_now() - start;
    if (elapsed >= timeout) {
      PX_ERROR(kManagerLog, "Mihomo core failed to start after {} attempts ({})", attempts,
               duration_text(elapsed));
      return std::unexpected(AppError::e3002());
    }
    ++attempts;
    // A fresh copy each attempt follows a repointed client; no lock is held
    // across the request.
    auto checked = api::core_health_check(api_client());
    if (checked) {
      PX_INFO(kManagerLog, "Mihomo core ready after {} attempts ({}), version: {}", attempts,
              duration_text(ready_now() - start), checked->version);
      return {};
    }
    PX_INFO(kManagerLog, "Health check attempt {} failed: {}, retrying in {}", attempts,
            checked.error().reason(), duration_text(pause));
    // Not past the time-out, which is then reported at once.
    const Clock::duration wait = std::min(
        pause, std::max<Clock::duration>(timeout - (ready_now() - start), Clock::duration::zero()));
    if (options_.ready_sleep) {
      options_.ready_sleep(wait);
    } else if (exit != nullptr) {
      if (exit->wait_for(wait)) return exited();
    } else {
      std::this_thread::sleep_for(wait);
    }
    pause = std::min(pause * 2, max_pause);
  }
}

std::expected<void, AppError> CoreManager::start_via_service(const fs::path& executable,
                                                             const fs::path& config) {
  std::lock_guard lifecycle(lifecycle_);
  return start_via_service_locked(executable, config);
}

std::expected<void, AppError> CoreManager::start_via_service_locked(const fs::path& executable,
                                                                    const fs::path& config) {
  if (mode() != CoreMode::NotRunning) {
    PX_INFO(kManagerLog, "Core already running, stopping first...");
    if (auto stopped = stop_locked(); !stopped) return stopped;
  }
  ClearMarkAtEnd clear_mark{this};
  PX_INFO_F(kManagerLog, ({{"config", quoted_path(config)}}), "Starting Mihomo core via service");
  if (!px::path_exists(config)) return std::unexpected(AppError::e5003(config.string()));
  if (!px::path_exists(executable)) {
    return std::unexpected(
        AppError::e3003(fmt::format("Mihomo binary not found: {}", executable.string())));
  }
  before_run(config);
  std::shared_ptr<ServiceClient> svc = service_client();
  if (auto started = svc->start_core(path_text(config), path_text(executable)); !started) {
    return std::unexpected(AppError::e1001(cause(started.error())));
  }
  const std::uint16_t port =
      aim_at_config(config, options_.controller_secret ? start_secret() : std::nullopt);
  PX_INFO(kManagerLog, "Service mode: using controller port {}", port);
  set_config_path(config);

  PX_INFO(kManagerLog, "Waiting for Mihomo core to become ready...");
  auto ready = wait_ready_until(options_.ready_timeout, nullptr);
  if (!ready) {
    PX_ERROR(kManagerLog, "Mihomo core failed to start via service: {}", ready.error().reason());
    (void)svc->stop();
    return ready;
  }
  set_mode(CoreMode::Service, "Core mode set to Service");
  {
    std::unique_lock lock(start_time_mutex_);
    start_time_ = now();
  }
  PX_INFO(kManagerLog, "Mihomo core started successfully via service");
  return {};
}

std::expected<void, AppError> CoreManager::stop_via_service() {
  std::lock_guard lifecycle(lifecycle_);
  if (mode() != CoreMode::Service) return {};
  mark_stopped_on_purpose(true);
  PX_INFO(kManagerLog, "Stopping Mihomo core via service...");
  {
    // A copy: no lock of the manager is held across the controller request.
    const api::CoreApiClient client = api_client();
    nlohmann::ordered_json tun_off = {{"tun", {{"enable", false}}}};
    if (auto patched = api::patch_core_config_json(client, tun_off); !patched) {
      PX_WARN(kManagerLog, "Failed to disable TUN via API: {}", patched.error().reason());
    }
  }
  std::shared_ptr<ServiceClient> svc = service_client();
  if (auto stopped = svc->stop(); !stopped) {
    // The core runs on in the service, as far as anyone can tell.
    mark_stopped_on_purpose(false);
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to stop core via service: {}", stopped.error())));
  }
  const Clock::time_point polling_since = Clock::now();
  while (Clock::now() - polling_since < options_.service_stop_wait) {
    auto status = svc->status();
    if (!status) {
      PX_DEBUG(kManagerLog, "IPC status check failed (may be stopped): {}", status.error());
      break;
    }
    if (status->starts_with("Stopped")) {
      PX_INFO(kManagerLog, "Core stopped confirmed via IPC");
      break;
    }
    PX_DEBUG(kManagerLog, "Waiting for core to stop, current status: {}", *status);
    std::this_thread::sleep_for(options_.service_poll_interval);
  }
  set_mode(CoreMode::NotRunning);
  {
    std::unique_lock lock(start_time_mutex_);
    start_time_.reset();
  }
  PX_INFO(kManagerLog, "Mihomo core stopped via service");
  return {};
}

CoreManagerOptions program_core_options() {
  CoreManagerOptions options;
  options.controller_secret = [] { return std::optional<std::string>(controller_secret()); };
  options.before_run = [](const fs::path& config) {
    if (auto placed = sync_geodata_for_config(config); !placed) {
      PX_WARN(kManagerLog, "Failed to copy geodata (non-fatal): {}", placed.error().reason());
    }
  };
  return options;
}

namespace {

// Written once and never freed: emitters and the exit clean-up may use the
// manager until the very end of the process.
std::atomic<std::shared_ptr<CoreManager>*> g_manager{nullptr};

}  // namespace

bool install_core_manager(std::shared_ptr<CoreManager> manager) {
  auto* fresh = new std::shared_ptr<CoreManager>(std::move(manager));
  std::shared_ptr<CoreManager>* expected = nullptr;
  if (g_manager.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

std::shared_ptr<CoreManager> core_manager() {
  if (auto* installed = g_manager.load(std::memory_order_acquire)) return *installed;
  install_core_manager(std::make_shared<CoreManager>(program_core_options()));
  return *g_manager.load(std::memory_order_acquire);
}

ControllerEndpoint current_controller_endpoint() {
  api::CoreApiClient client = core_manager()->api_client();
  return ControllerEndpoint{std::move(client.base_url), std::move(client.secret)};
}

}  // namespace pexora::core
