// The guard that keeps the system proxy on the core's mixed port, and the
// mixed port itself.
#include "system/proxy.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "core/api/controller_client.h"
#include "core/manager.h"
#include "px/config/yaml/node.h"
#include "px/config/yaml/read.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"
#include "state/app_data.h"

namespace pexora::system {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProxyGuardLog = "pexora_lib::system::proxy::proxy_guard";

constexpr std::uint16_t kDefaultMixedPort = 7890;
constexpr std::string_view kGuardHost = "127.0.0.1";
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// An integer from 0 to 65535, or a text holding one in decimal.
std::optional<std::uint16_t> usable_port(const px::yaml::Node* value) {
  // A number is tried first, then a text, so both mixed-port: 7890 and mixed-port: "7890" give
  // 7890.
  if (auto port = px::yaml::read_port(value)) return port;
  if (const std::string* text = px::yaml::read_text(value)) return px::parse_port_number(*text);
  return std::nullopt;
}

std::uint16_t port_from_config_file(const fs::path& path) {
  auto bytes = px::read_file(path, kMaxConfigBytes);
  // A file that is too large, unreadable, not UTF-8 or not a mapping ends in the default port, so
  // the caller needs no error path.
  if (!bytes || px::find_utf8_error(*bytes)) return kDefaultMixedPort;
  auto root = px::yaml::parse_document(*bytes);
  if (!root || !root->is_mapping()) return kDefaultMixedPort;
  // An unusable mixed-port counts like a missing one, and the lookup moves on to port.
  if (auto port = usable_port(root->find("mixed-port"))) return *port;
  if (auto port = usable_port(root->find("port"))) return *port;
  return kDefaultMixedPort;
}

}  // namespace

std::uint16_t read_mixed_port() {
  const auto client = core::core_manager()->api_client();
  if (auto configs = core::api::api_get_configs(client)) {
    // An answer from the running core is final: if it names no mixed port the default is returned,
    // and the files below are not consulted.
    return configs->mixed_port.value_or(kDefaultMixedPort);
  }
  auto data = px::app_data_dir();
  if (!data) return kDefaultMixedPort;
  std::error_code ec;
  fs::path file = *data / "runtime.yaml";
  // The first file that exists decides, even if it turns out to hold no port. The error_code
  // overload keeps a failed lookup from throwing; such a file counts as absent.
  if (!fs::exists(file, ec)) {
    file = *data / "sub.yaml";
    if (!fs::exists(file, ec)) {
      auto mihomo = px::mihomo_dir();
      if (!mihomo) return kDefaultMixedPort;
      // Existence is not checked for this last candidate, since a failed read gives the default
      // port anyway.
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

// Lock order is control_mutex before target_mutex, and record_mutex before marker_mutex. The
// guard's own thread takes the target, record and marker locks but not control_mutex, which is
// held while the loop is being stopped.
struct GuardRegistry {
  std::mutex control_mutex;  // serialises whole starts and stops
  px::BackgroundLoop loop;
  std::mutex target_mutex;  // the guard target
  std::optional<GuardTarget> target;
  // Serialises the record's changes, so that the file and the marker agree
  // on the last one; held across the file's save, never with another lock
  // of this registry but marker_mutex.
  std::mutex record_mutex;
  std::mutex marker_mutex;  // what this program wrote and has not cleared
  std::optional<std::string> set_by_program;
};

GuardRegistry& guard_registry() {
  static auto* registry = new GuardRegistry;  // never freed
  return *registry;
}

}  // namespace

void note_program_proxy(std::optional<std::string> address) {
  auto& registry = guard_registry();
  std::lock_guard record(registry.record_mutex);
  // The file is changed before the marker, and marker_mutex is taken only afterwards, so
  // proxy_set_by_program does not wait for the disk.
  auto saved = address ? state::record_system_proxy(*address) : state::remove_system_proxy_record();
  if (!saved) {
    PX_WARN(kProxyGuardLog, "Failed to keep the record of the system proxy: {}",
            saved.error().reason());
  }
  std::lock_guard lock(registry.marker_mutex);
  registry.set_by_program = std::move(address);
}

namespace {

bool guard_target_present() {
  auto& registry = guard_registry();
  std::lock_guard lock(registry.target_mutex);
  return registry.target.has_value();
}

}  // namespace

// Both enable_program_proxy and the guard build their request here, so a restored setting carries
// the same bypass list as the first write.
SystemProxyConfig guarded_proxy_request(const std::string& address) {
  SystemProxyConfig config = default_system_proxy_config();
  config.enabled = true;
  config.primary_server = address;
  config.secondary_server = address;
  return config;
}

namespace {

void proxy_guard_loop(std::string host, std::uint16_t port, std::chrono::milliseconds interval,
                      std::stop_token stop, px::BackgroundLoop& loop) {
  // Host and port stay fixed for the life of the loop; following a changed mixed port takes a new
  // start_proxy_guard.
  const std::string expected = fmt::format("{}:{}", host, port);
  for (;;) {
    if (!loop.wait_for(stop, interval)) {
      PX_DEBUG(kProxyGuardLog, "[ProxyGuard] Received stop signal");
      break;
    }
    // The target may have been cleared during the wait; without this check the cycle could write
    // back a proxy that is being switched off.
    if (!guard_target_present()) break;
    auto state = read_system_proxy();
    if (!state) {
      PX_WARN(kProxyGuardLog, "[ProxyGuard] Failed to read system proxy: {}",
              state.error().reason());
      // A failed read says nothing about the setting, so nothing is written and the next cycle
      // tries again.
      continue;
    }
    if (state->enabled && state->server == expected) continue;
    if (!state->enabled) {
      PX_WARN(kProxyGuardLog, "[ProxyGuard] System proxy was disabled externally");
    } else if (!state->server) {
      PX_WARN(kProxyGuardLog, "[ProxyGuard] System proxy has no address");
    } else {
      PX_WARN(kProxyGuardLog, "[ProxyGuard] System proxy changed: {} -> {}", expected,
              *state->server);
    }
    PX_INFO(kProxyGuardLog, "[ProxyGuard] Restoring system proxy to {}:{}", host, port);
    // A failed restore leaves the record as it was, and the loop goes on, so the next check makes
    // another attempt.
    if (auto restored = set_system_proxy(guarded_proxy_request(expected)); !restored) {
      PX_ERROR(kProxyGuardLog, "[ProxyGuard] Failed to restore proxy: {}",
               restored.error().reason());
    } else {
      // The setting names this program's address again, so the record is renewed; the exit clears
      // only an address that is recorded.
      note_program_proxy(expected);
    }
  }
  PX_DEBUG(kProxyGuardLog, "[ProxyGuard] Guard loop exited");
}

// Ends the loop and clears the target; the caller holds the control lock.
void stop_guard_locked(GuardRegistry& registry) {
  // The loop is stopped before target_mutex is taken, because a guard cycle takes that lock itself
  // in guard_target_present and would block against a stop that held it.
  registry.loop.stop();
  {
    std::lock_guard lock(registry.target_mutex);
    registry.target.reset();
  }
  PX_INFO(kProxyGuardLog, "[ProxyGuard] Stopped");
}

}  // namespace

void stop_proxy_guard() {
  auto& registry = guard_registry();
  std::lock_guard control(registry.control_mutex);
  stop_guard_locked(registry);
}

// Reads the target, not the loop: an address is reported from start_proxy_guard until the next
// stop. The exit uses this to decide whether there is a guard to stop.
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

void start_proxy_guard(std::uint16_t port) {
  auto& registry = guard_registry();
  // Overlapping starts run one after the other: the last one's guard stays.
  std::lock_guard control(registry.control_mutex);
  // The old loop must end before the new target is set, or it would pass its target check and go
  // on restoring the old port.
  stop_guard_locked(registry);
  const std::chrono::milliseconds interval = system_proxy_parts().guard_interval;
  {
    std::lock_guard lock(registry.target_mutex);
    // Set after the stop, which clears it, and before the loop starts, since a loop that finds no
    // target at its check exits for good.
    registry.target = GuardTarget{std::string(kGuardHost), port};
  }
  // The loop outlives this call, so host, port and interval are captured by value.
  registry.loop.start([host = std::string(kGuardHost), port, interval](std::stop_token stop,
                                                                       px::BackgroundLoop& loop) {
    proxy_guard_loop(host, port, interval, std::move(stop), loop);
  });
  PX_INFO(kProxyGuardLog, "[ProxyGuard] Started: {}:{}, interval={}s", kGuardHost, port,
          std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

}  // namespace pexora::system
