// RFC 3339 date-times as the discovery caches store them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace px {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A UTC instant as whole seconds and the nanoseconds below them: every year
// from 0000 to 9999 fits, which nanoseconds since 1970 do not.
struct UtcInstant {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;
};

// How a written time says UTC: the discovery caches write "+00:00", the
// application-state file "Z".
enum class UtcMark { Offset, Z };

// "2026-12-15T08:30:00.123+00:00": UTC, and a fraction of 3, 6 or 9 digits,
// the fewest that hold the nanoseconds exactly; none when they are zero. The
// one writer of RFC 3339 times; the year is written as four digits.
std::string rfc3339_utc(const UtcInstant& t, UtcMark mark);
// The same with the offset written +00:00 (never "Z").
std::string rfc3339_utc(SysNanos t);
std::string rfc3339_utc_now();
// The system clock's now, to the nanosecond.
SysNanos now_utc();

// Reads an RFC 3339 date-time with an offset ("Z", "z" or ±hh:mm; "T", "t" or
// a blank between date and time; any number of fraction digits, kept to the
// nanosecond), converted to UTC. A leap second (:60) is counted as the first
// second of the next minute. Anything else, the empty text included, gives
// none.
std::optional<UtcInstant> parse_rfc3339_instant(std::string_view text);
// The same as nanoseconds since 1970; none also outside their range (about
// the years 1678 to 2262).
std::optional<SysNanos> parse_rfc3339(std::string_view text);

// Whole seconds from stored to now (negative when stored lies ahead).
std::int64_t age_seconds(SysNanos stored, SysNanos now);

// Whether a cache entry stored at the RFC 3339 time is still fresh: an age of
// at most max_age_seconds whole seconds (truncated), or a time in the future.
// An unreadable time is not.
bool rfc3339_is_fresh(std::string_view stored, std::int64_t max_age_seconds, SysNanos now);

}  // namespace px
