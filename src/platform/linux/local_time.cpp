// The local date through localtime_r, after tzset so that TZ is read afresh.
#include "platform/local_time.h"

#include <ctime>

namespace pexora::platform {

std::optional<std::chrono::year_month_day> local_date(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::tzset();  // localtime_r need not notice a changed TZ by itself
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon) + 1),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

}  // namespace pexora::platform
