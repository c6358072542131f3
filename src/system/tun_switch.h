// The TUN switch: moves the proxy core into the helper service (which runs
// it with the rights a TUN device needs) and back to our own child.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/api/controller_client.h"
#include "core/manager.h"
#include "px/utils/app_error.h"
#include "service/control.h"

namespace pexora::system {

// How long a switch to TUN waits for the core to report its TUN device up
// (the core brings it up after its controller answers), and how often it asks.
inline constexpr std::chrono::milliseconds kTunReadBackBound{3'000};
inline constexpr std::chrono::milliseconds kTunReadBackPause{100};

class TunSwitch {
 public:
  // Everything the switch asks of the rest of the program.
  class Mediator {
   public:
    virtual ~Mediator() = default;

    // The settings' TUN choice, loaded, changed and saved under the settings lock.
    virtual std::expected<void, px::AppError> store_choice(bool enable) = 0;
    virtual std::expected<void, px::AppError> generate_runtime_config() = 0;
    virtual std::expected<std::filesystem::path, px::AppError> data_dir() = 0;

    // The helper service.
    virtual service::ServiceStatus query_service() = 0;
    virtual std::expected<void, std::string> install_service() = 0;
    virtual std::expected<void, std::string> uninstall_service() = 0;
    virtual std::expected<void, std::string> start_service() = 0;
    virtual std::expected<void, std::string> stop_service() = 0;
    virtual std::expected<void, std::string> wait_for_ipc() = 0;

    virtual std::expected<std::filesystem::path, px::AppError> locate_core() = 0;
    virtual std::shared_ptr<core::CoreManager> manager() = 0;
    // Points the traffic emitter at the controller of the service's core.
    virtual void update_traffic_emitter(const core::api::CoreApiClient& client) = 0;
    // From now on a core that dies by itself is noticed and restarted, as
    // after a start by the core commands.
    virtual void watch_core() = 0;
    // Whether the running core reports its TUN device up; none when it
    // cannot be asked.
    virtual std::optional<bool> core_tun_enabled(const core::api::CoreApiClient& client) = 0;
    // Sends "tun-status-changed"; why it could not otherwise.
    virtual std::expected<void, std::string> emit_status(bool enabled) = 0;
    virtual void sleep(std::chrono::milliseconds pause) = 0;
  };

  explicit TunSwitch(Mediator& mediator) : mediator_(mediator) {}

  // Stores the choice, regenerates runtime.yaml, moves the core and emits
  // "tun-status-changed"; replies the requested value. A core that cannot
  // make its TUN device is brought back as our child with the choice stored
  // off and "tun-status-changed" {"enabled": false}, and the switch fails.
  // Two switches at once would each stop the other's core: they take turns.
  std::expected<bool, px::AppError> toggle(bool enable);
  // Whether the core runs in the helper service.
  bool status();

 private:
  std::expected<void, px::AppError> ensure_service_ready();
  std::expected<void, px::AppError> switch_to_direct_mode(core::CoreManager& manager,
                                                          const std::filesystem::path& config);
  bool core_tun_came_up(const core::api::CoreApiClient& client);
  void emit_tun_status(bool enabled);
  void fall_back_to_direct_mode(core::CoreManager& manager, const std::filesystem::path& config);
  std::expected<void, px::AppError> switch_on(const std::filesystem::path& config);
  std::expected<void, px::AppError> switch_off(const std::filesystem::path& config);

  Mediator& mediator_;
  std::mutex toggle_mutex_;
};

}  // namespace pexora::system
