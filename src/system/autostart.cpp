#include "system/autostart.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/app_context.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "px/utils/log.h"
#include "px/utils/text.h"

namespace pexora::system {
namespace {

// One target for these records on every system.
constexpr std::string_view kAutostartLog = "pexora_lib::system::autostart::windows";

constexpr std::string_view kMinimizedArgument = "--minimized";

}  // namespace

std::expected<bool, px::AppError> query_autostart_blocking() {
  auto exists = platform::autostart_entry_exists(app::kDisplayName);
  if (!exists) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to query registry: {}", exists.error())));
  }
  return *exists;
}

std::expected<void, px::AppError> set_autostart_blocking(bool enabled, bool minimized) {
  auto executable = platform::current_executable();
  if (!executable) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Cannot get executable path: {}", executable.error())));
  }
  if (!enabled) {
    platform::remove_autostart_entry(app::kDisplayName);
    PX_INFO(kAutostartLog, "Auto start disabled on Windows");
    return {};
  }
  // The entry is text: a path that is not UTF-8 is written with its bad
  // bytes replaced.
  const std::filesystem::path program(px::lossy_utf8(executable->string()));
  std::vector<std::string> args;
  if (minimized) args.emplace_back(kMinimizedArgument);
  auto written = platform::write_autostart_entry(app::kDisplayName, program, args);
  if (!written) {
    if (written.error().kind == platform::AutostartFailure::Kind::Refused) {
      return std::unexpected(px::AppError::e3003("Failed to add auto start registry entry"));
    }
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to set registry: {}", written.error().text)));
  }
  PX_INFO(kAutostartLog, "Auto start enabled on Windows");
  return {};
}

}  // namespace pexora::system
