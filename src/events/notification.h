// The notification emitter: while started, the front end's own log messages
// come back to every window as "log-message" events.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pexora::events {

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

// Case-insensitive; "warning" is warn; anything unknown is info.
LogLevel parse_log_level(std::string_view text);
std::string_view log_level_name(LogLevel level);

// {"level","message","timestamp"}.
nlohmann::ordered_json log_event_json(LogLevel level, std::string_view message,
                                      std::int64_t timestamp);

class NotificationEmitter {
 public:
  static NotificationEmitter& instance();

  void start();
  void stop();
  bool is_running() const;
  // Sends the message while started; does nothing otherwise.
  void emit_log(std::string_view level, std::string_view message);

 private:
  mutable std::shared_mutex running_mutex_;
  bool running_ = false;
  // Held shared while emitting, so a stop waits for emissions in progress.
  mutable std::shared_mutex emit_mutex_;
  bool handle_set_ = false;
};

}  // namespace pexora::events
