// The guard that keeps the system proxy on the core's mixed port, and the
// mixed port itself.
#include "system/proxy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/api/controller_client.h"
#include "core/manager.h"
#include "px/core/yaml/node.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"

namespace pexora::system {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "pexora_lib::system::proxy::proxy_guard";

constexpr std::uint16_t kDefaultMixedPort = 7890;
constexpr std::string_view kGuardHost = "127.0.0.1";
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

std::optional<std::uint16_t> usable_port(const px::yaml::Node* value) {
  if (value == nullptr || !value->is_scalar()) return std::nullopt;
  // Tags are looked through: the text decides.
  return px::parse_port_number(value->scalar_text());
}

std::uint16_t port_from_config_file(const fs::path& path) {
  auto bytes = px::read_file(path, kMaxConfigBytes);
  if (!bytes || px::find_utf8_error(*bytes)) return kDefaultMixedPort;
  auto root = px::yaml::parse_document(*bytes);
  if (!root || !root->is_mapping()) return kDefaultMixedPort;
  if (auto port = usable_port(root->find("mixed-port"))) return *port;
  if (auto port = usable_port(root->find("port"))) return *port;
  return kDefaultMixedPort;
}

}  // namespace

std::uint16_t read_mixed_port() {
  const auto client = core::init_core_manager()->api_client();
  if (auto configs = core::api::api_get_configs(client)) {
    return configs->mixed_port.value_or(kDefaultMixedPort);
  }
  auto data = px::app_data_dir();
  if (!data) return kDefaultMixedPort;
  std::error_code ec;
  fs::path file = *data / "runtime.yaml";
  if (!fs::exists(file, ec)) {
    file = *data / "sub.yaml";
    if (!fs::exists(file, ec)) {
      auto mihomo = px::mihomo_dir();
      if (!mihomo) return kDefaultMixedPort;
      file = *mihomo / "config.yaml";
    }
  }
  return port_from_config_file(file);
}

// ---- the guard ----

namespace {

struct GuardTarget {
  std::string host;
  std::uint16_t port = 0;
};

// One running guard loop: its thread and the signal that ends it.
struct GuardRun {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::stop_source stop;
  std::jthread thread;
};

struct GuardRegistry {
  std::mutex handle_mutex;  // the stop handle
  std::shared_ptr<GuardRun> handle;
  std::mutex target_mutex;  // the guard target
  std::optional<GuardTarget> target;
  std::mutex marker_mutex;  // what this program wrote and has not cleared
  std::optional<std::string> set_by_program;
  std::atomic<std::int64_t> interval_ms{10'000};
};

GuardRegistry& guard_registry() {
  static auto* registry = new GuardRegistry;  // never freed
  return *registry;
}

}  // namespace

void note_program_proxy(std::optional<std::string> address) {
  auto& registry = guard_registry();
  std::lock_guard lock(registry.marker_mutex);
  registry.set_by_program = std::move(address);
}

namespace {

bool guard_target_present() {
  auto& registry = guard_registry();
  std::lock_guard lock(registry.target_mutex);
  return registry.target.has_value();
}

// Ends a run: signals it and waits until its loop has left.
void end_run(const std::shared_ptr<GuardRun>& run) {
  if (!run) return;
  {
    std::lock_guard lock(run->mutex);
    run->stop.request_stop();
  }
  run->wake.notify_all();
  if (run->thread.joinable() && run->thread.get_id() != std::this_thread::get_id()) {
    run->thread.join();
  }
}

}  // namespace

SystemProxyConfig guarded_proxy_request(const std::string& address) {
  SystemProxyConfig config = default_system_proxy_config();
  config.enabled = true;
  config.primary_server = address;
  config.secondary_server = address;
  return config;
}

namespace {

void proxy_guard_loop(std::string host, std::uint16_t port, std::chrono::milliseconds interval,
                      std::shared_ptr<GuardRun> run) {
  const std::string expected = fmt::format("{}:{}", host, port);
  const std::stop_token stop = run->stop.get_token();
  for (;;) {
    {
      std::unique_lock lock(run->mutex);
      run->wake.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) {
      PX_DEBUG("[ProxyGuard] Received stop signal");
      break;
    }
    if (!guard_target_present()) break;
    auto state = read_system_proxy();
    if (!state) {
      PX_WARN("[ProxyGuard] Failed to read system proxy: {}", state.error().reason());
      continue;
    }
    if (state->enabled && state->server == expected) continue;
    if (!state->enabled) {
      PX_WARN("[ProxyGuard] System proxy was disabled externally");
    } else if (!state->server) {
      PX_WARN("[ProxyGuard] System proxy has no address");
    } else {
      PX_WARN("[ProxyGuard] System proxy changed: {} -> {}", expected, *state->server);
    }
    PX_INFO("[ProxyGuard] Restoring system proxy to {}:{}", host, port);
    if (auto restored = set_system_proxy(guarded_proxy_request(expected)); !restored) {
      PX_ERROR("[ProxyGuard] Failed to restore proxy: {}", restored.error().reason());
    } else {
      note_program_proxy(expected);
    }
  }
  PX_DEBUG("[ProxyGuard] Guard loop exited");
}

}  // namespace

void stop_proxy_guard() {
  auto& registry = guard_registry();
  std::shared_ptr<GuardRun> run;
  {
    std::lock_guard lock(registry.handle_mutex);
    run = std::exchange(registry.handle, nullptr);
  }
  end_run(run);
  {
    std::lock_guard lock(registry.target_mutex);
    registry.target.reset();
  }
  PX_INFO("[ProxyGuard] Stopped");
}

std::optional<std::string> guarded_proxy_address() {
  auto& registry = guard_registry();
  std::lock_guard lock(registry.target_mutex);
  if (!registry.target) return std::nullopt;
  return fmt::format("{}:{}", registry.target->host, registry.target->port);
}

std::optional<std::string> proxy_set_by_program() {
  auto& registry = guard_registry();
  std::lock_guard lock(registry.marker_mutex);
  return registry.set_by_program;
}

void set_proxy_guard_interval_for_testing(std::chrono::milliseconds interval) {
  guard_registry().interval_ms.store(interval.count());
}

void start_proxy_guard(std::uint16_t port) {
  stop_proxy_guard();
  auto& registry = guard_registry();
  const std::chrono::milliseconds interval{registry.interval_ms.load()};
  auto run = std::make_shared<GuardRun>();
  std::shared_ptr<GuardRun> replaced;
  {
    std::lock_guard lock(registry.handle_mutex);
    replaced = std::exchange(registry.handle, run);
  }
  // A run stored by an overlapping start is dropped, which ends its loop.
  end_run(replaced);
  {
    std::lock_guard lock(registry.target_mutex);
    registry.target = GuardTarget{std::string(kGuardHost), port};
  }
  run->thread = std::jthread([host = std::string(kGuardHost), port, interval, run] {
    proxy_guard_loop(host, port, interval, run);
  });
  PX_INFO("[ProxyGuard] Started: {}:{}, interval={}s", kGuardHost, port,
          std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

}  // namespace pexora::system
