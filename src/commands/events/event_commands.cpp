#include "commands/events/event_commands.h"

#include <utility>

#include <fmt/format.h>

#include "events/notification.h"
#include "events/status.h"
#include "events/traffic.h"
#include "px/utils/log.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kEventCommandsLog = "pexora_lib::commands::events";

using events::EmitterConfig;
using events::NotificationEmitter;
using events::StatusEmitter;
using events::TrafficEmitter;

}  // namespace

void start_traffic_events() {
  TrafficEmitter::instance().start();
}
void stop_traffic_events() {
  TrafficEmitter::instance().stop();
}
bool get_traffic_events_status() {
  return TrafficEmitter::instance().is_running();
}

void configure_traffic_events(std::optional<std::uint64_t> interval_ms,
                              std::optional<std::string> api_base_url,
                              std::optional<std::string> api_secret) {
  EmitterConfig config = TrafficEmitter::instance().config();
  if (api_base_url) config.api_base_url = std::move(api_base_url);
  if (api_secret) config.api_secret = std::move(api_secret);
  if (interval_ms) config.interval_ms = *interval_ms;
  TrafficEmitter::instance().configure(std::move(config));
}

std::expected<app::Json, app::Rejection> emit_traffic_once() {
  auto event = TrafficEmitter::instance().emit_once();
  if (!event) return std::unexpected(app::Rejection(std::move(event).error()));
  return app::Json(events::to_json(*event));
}

void start_all_events() {
  start_traffic_events();
  start_status_events();
  start_notification_events();
}

void stop_all_events() {
  stop_traffic_events();
  stop_status_events();
  stop_notification_events();
}

void start_status_events() {
  StatusEmitter::instance().start();
}
void stop_status_events() {
  StatusEmitter::instance().stop();
}
bool get_status_events_status() {
  return StatusEmitter::instance().is_running();
}

void configure_status_events(std::optional<std::uint64_t> interval_ms,
                             std::optional<std::string> api_base_url,
                             std::optional<std::string> api_secret) {
  EmitterConfig config;
  config.api_base_url = std::move(api_base_url);
  config.api_secret = std::move(api_secret);
  config.interval_ms = interval_ms.value_or(events::kDefaultEmitterIntervalMs);
  StatusEmitter::instance().configure(std::move(config));
}

void start_notification_events() {
  NotificationEmitter::instance().start();
}
void stop_notification_events() {
  NotificationEmitter::instance().stop();
}

void emit_log(std::string level, std::string message) {
  NotificationEmitter::instance().emit_log(level, message);
}

void log_frontend_message(std::string level, std::string message) {
  switch (events::parse_log_level(level)) {
    case events::LogLevel::Debug:
      PX_DEBUG_F(kEventCommandsLog, ({{"source", "frontend"}}), "{}", message);
      break;
    case events::LogLevel::Warn:
      PX_WARN_F(kEventCommandsLog, ({{"source", "frontend"}}), "{}", message);
      break;
    case events::LogLevel::Error:
      PX_ERROR_F(kEventCommandsLog, ({{"source", "frontend"}}), "{}", message);
      break;
    case events::LogLevel::Info:
      PX_INFO_F(kEventCommandsLog, ({{"source", "frontend"}}), "{}", message);
      break;
  }
}

}  // namespace pexora::commands
