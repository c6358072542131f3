/*
 * Wraps a level and a message in a timestamped JSON object and hands it to the application as a
 * log event, but only between start() and stop(). Two flags carry that state: running_ answers
 * is_running() and turns a repeated start or stop into an early return, while handle_set_ is the
 * gate emit_log() checks. start() and stop() take running_mutex_ first and emit_mutex_ inside it;
 * emit_log() takes emit_mutex_ alone.
 */
#include "events/notification.h"

#include "app/app_handle.h"
#include "events/event_names.h"
#include "events/traffic.h"
#include "px/utils/log.h"
#include "px/utils/text.h"

namespace pexora::events {
namespace {

constexpr std::string_view kNotificationLog = "pexora_lib::events::notification";

}  // namespace

LogLevel parse_log_level(std::string_view text) {
  const std::string lower = px::ascii_lower(text);
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// Info leaves the switch for the shared return at the end, which also catches a value outside the
// enumeration.
std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::Info:
      break;
  }
  return "info";
}

nlohmann::ordered_json log_event_json(LogLevel level, std::string_view message,
                                      std::int64_t timestamp) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["level"] = log_level_name(level);
  j["message"] = message;
  j["timestamp"] = timestamp;
  return j;
}

NotificationEmitter& NotificationEmitter::instance() {
  // Created on first use and never deleted, so a call made during static destruction still finds
  // it alive.
  static auto* emitter = new NotificationEmitter();
  return *emitter;
}

void NotificationEmitter::start() {
  std::unique_lock lock(running_mutex_);
  if (running_) {
    PX_WARN(kNotificationLog, "Notification emitter already running");
    return;
  }
  running_ = true;
  {
    std::unique_lock handle(emit_mutex_);
    handle_set_ = true;
  }
  PX_INFO(kNotificationLog, "Notification event emitter started");
}

void NotificationEmitter::stop() {
  std::unique_lock lock(running_mutex_);
  if (!running_) return;
  running_ = false;
  {
    std::unique_lock handle(emit_mutex_);
    handle_set_ = false;
  }
  PX_INFO(kNotificationLog, "Notification event emitter stopped");
}

bool NotificationEmitter::is_running() const {
  std::shared_lock lock(running_mutex_);
  return running_;
}

void NotificationEmitter::emit_log(std::string_view level, std::string_view message) {
  const LogLevel parsed = parse_log_level(level);
  // Shared, so several threads can emit at once. The lock spans the send below, so nothing that
  // send runs on this thread may call stop(), which would wait for this very lock.
  std::shared_lock handle(emit_mutex_);
  if (!handle_set_) return;
  if (auto sent =
          app::try_emit_event(kLogMessage, log_event_json(parsed, message, unix_millis_now()));
      !sent) {
    PX_WARN(kNotificationLog, "Failed to emit log event: {}", sent.error());
  }
}

}  // namespace pexora::events
