// The civil date on the user's wall clock: the system's local time zone, for
// what the user finds by its local date (the log's file of the day).
#pragma once

#include <chrono>
#include <optional>

namespace pexora::platform {

// The local date at when, in the zone set at the time of the call (on Linux
// TZ is read again each time, so a change since the start counts); none when
// the system cannot tell.
std::optional<std::chrono::year_month_day> local_date(std::chrono::system_clock::time_point when);

}  // namespace pexora::platform
