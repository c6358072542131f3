#include "px/utils/time.h"

#include <fmt/format.h>

#include <charconv>

namespace px {
namespace {

using namespace std::chrono;

bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::string rfc3339_utc(const UtcInstant& t, UtcMark mark) {
  const auto day = floor<days>(t.seconds);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t.seconds - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const std::uint32_t ns = t.nanos;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += mark == UtcMark::Z ? "Z" : "+00:00";
  return out;
}

std::string rfc3339_utc(SysNanos t) {
  const auto whole = floor<seconds>(t);
  return rfc3339_utc(UtcInstant{whole, static_cast<std::uint32_t>((t - whole).count())},
                     UtcMark::Offset);
}

std::string rfc3339_utc_now() {
  return rfc3339_utc(now_utc());
}

SysNanos now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

std::optional<UtcInstant> parse_rfc3339_instant(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const sys_seconds local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  return UtcInstant{local - minutes{offset_minutes}, nanos};
}

std::optional<SysNanos> parse_rfc3339(std::string_view s) {
  const auto instant = parse_rfc3339_instant(s);
  if (!instant) return std::nullopt;
  constexpr auto kLimit = duration_cast<seconds>(nanoseconds::max()) - seconds{1};
  const auto since_epoch = instant->seconds.time_since_epoch();
  if (since_epoch > kLimit || since_epoch < -kLimit) return std::nullopt;
  return SysNanos{duration_cast<nanoseconds>(since_epoch)} + nanoseconds{instant->nanos};
}

std::int64_t age_seconds(SysNanos stored, SysNanos now) {
  return duration_cast<seconds>(now - stored).count();
}

bool rfc3339_is_fresh(std::string_view stored, std::int64_t max_age_seconds, SysNanos now) {
  auto t = parse_rfc3339(stored);
  if (!t) return false;
  return age_seconds(*t, now) <= max_age_seconds;
}

}  // namespace px
