// Log lines of this area that belong to another module's target: each
// namespace carries its own target and writes its records under it.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "px/utils/log.h"

#define PEXORA_TARGET_LOGGER(ns, target)                     \
  namespace ns {                                             \
  inline constexpr std::string_view log_target = target;     \
  template <typename... A>                                   \
  void info(fmt::format_string<A...> format, A&&... args) {  \
    PX_INFO(log_target, format, std::forward<A>(args)...);   \
  }                                                          \
  template <typename... A>                                   \
  void warn(fmt::format_string<A...> format, A&&... args) {  \
    PX_WARN(log_target, format, std::forward<A>(args)...);   \
  }                                                          \
  template <typename... A>                                   \
  void debug(fmt::format_string<A...> format, A&&... args) { \
    PX_DEBUG(log_target, format, std::forward<A>(args)...);  \
  }                                                          \
  }

namespace pexora::auth::logs {
PEXORA_TARGET_LOGGER(v2board, "px_api::v2board")
PEXORA_TARGET_LOGGER(credentials, "pexora_lib::auth::credentials")
PEXORA_TARGET_LOGGER(cache, "px_api::cache")
PEXORA_TARGET_LOGGER(session, "pexora_lib::commands::auth::session")
}  // namespace pexora::auth::logs
