// The front end's commands for the live events: traffic, core status and
// notifications, each emitter alone or all together.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/args.h"
#include "app/command.h"
#include "px/utils/app_error.h"

namespace pexora::commands {

void start_traffic_events();
void stop_traffic_events();
bool get_traffic_events_status();
// Merges the given values into the current settings. Any interval is
// stored as given; the loop runs no faster than its floor
// (events::kMinPollInterval).
void configure_traffic_events(std::optional<std::uint64_t> interval_ms,
                              std::optional<std::string> api_base_url,
                              std::optional<std::string> api_secret);
// The emitter's failure reaches the page as its plain text.
std::expected<app::Json, app::Rejection> emit_traffic_once();
void start_all_events();
void stop_all_events();

void start_status_events();
void stop_status_events();
bool get_status_events_status();
// Replaces the settings with the given values, defaults for the rest; any
// interval, as for the traffic events.
void configure_status_events(std::optional<std::uint64_t> interval_ms,
                             std::optional<std::string> api_base_url,
                             std::optional<std::string> api_secret);

void start_notification_events();
void stop_notification_events();
void emit_log(std::string level, std::string message);
void log_frontend_message(std::string level, std::string message);

}  // namespace pexora::commands
