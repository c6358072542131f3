// The front end's commands for the live events: traffic, core status and
// notifications, each emitter alone or all together.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/command.h"

namespace pexora::app {
class CommandTable;
}

namespace pexora::commands {

void start_traffic_events();
void stop_traffic_events();
bool get_traffic_events_status();
// The polling intervals the emitters accept, in milliseconds: faster would
// be a busy loop, slower a stream that looks dead.
inline constexpr std::uint64_t kMinEventIntervalMs = 100;
inline constexpr std::uint64_t kMaxEventIntervalMs = 3'600'000;

// Merges the given values into the current settings; an interval outside the
// bounds is refused and nothing changes.
std::expected<void, std::string> configure_traffic_events(std::optional<std::uint64_t> interval_ms,
                                                          std::optional<std::string> api_base_url,
                                                          std::optional<std::string> api_secret);
std::expected<app::Json, std::string> emit_traffic_once();
void start_all_events();
void stop_all_events();

void start_status_events();
void stop_status_events();
bool get_status_events_status();
// Replaces the settings with the given values, defaults for the rest.
std::expected<void, std::string> configure_status_events(std::optional<std::uint64_t> interval_ms,
                                                         std::optional<std::string> api_base_url,
                                                         std::optional<std::string> api_secret);

void start_notification_events();
void stop_notification_events();
void emit_log(std::string level, std::string message);
void log_frontend_message(std::string level, std::string message);

void register_event_commands(app::CommandTable& table);

}  // namespace pexora::commands
