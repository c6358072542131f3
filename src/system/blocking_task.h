// Operating-system work of the system integration on the blocking pool. A
// fault of the work comes back as the failure a lost task is: E3003
// "Task join error: ...".
#pragma once

#include <exception>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "px/utils/app_error.h"
#include "px/utils/runtime.h"

namespace pexora::system {

template <typename T, typename Fn>
std::expected<T, px::AppError> on_blocking_pool(Fn&& fn) {
  try {
    return px::run_blocking(std::forward<Fn>(fn));
  } catch (const std::exception& e) {
    return std::unexpected(px::AppError::e3003(fmt::format("Task join error: {}", e.what())));
  } catch (...) {
    return std::unexpected(px::AppError::e3003("Task join error: unknown failure"));
  }
}

}  // namespace pexora::system
