#include "core/locate.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"

namespace pexora::core {
namespace {

namespace fs = std::filesystem;
using px::AppError;
using px::log::Level;

constexpr std::string_view kLocateLog = "pexora_lib::commands::core";
constexpr std::string_view kLocateCoreLog = "pexora_lib::core";

std::string quoted(const fs::path& p) {
  return px::debug_quoted(p.string());
}

// The two searches log under different targets, so the target is an argument.
void log_line(std::string_view target, Level level, std::string message,
              const std::source_location& where = std::source_location::current()) {
  if (px::log::enabled(level, target)) px::log::write(level, target, where, std::move(message));
}

std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool dev_layout_enabled() {
  auto v = env_text(kDevModeEnv);
  return v && *v == "1";
}

struct SearchFlavour {
  std::string_view target;
  bool data_dir_failure_is_fatal;
  bool list_data_dir_candidate;
};

PathOrError search_core_binary(const CoreLocator& locator, const SearchFlavour& flavour) {
  auto exe_dir = locator.executable_directory();
  if (!exe_dir) return std::unexpected(exe_dir.error());
  const fs::path name{std::string(kCoreExecutableName)};

  const std::vector<fs::path> beside = {
      *exe_dir / name,
      *exe_dir / "sidecar" / name,
      *exe_dir / "bin" / name,
      *exe_dir / "../Resources" / name,
      *exe_dir / "../Resources/bin" / name,
  };
  for (const fs::path& candidate : beside) {
    if (px::path_exists(candidate)) {
      log_line(flavour.target, Level::Info,
               fmt::format("Found Mihomo binary at: {}", quoted(candidate)));
      return candidate;
    }
  }

  std::optional<fs::path> data_candidate;
  auto data_dir = px::app_data_dir();
  if (!data_dir) {
    if (flavour.data_dir_failure_is_fatal) return std::unexpected(data_dir.error());
  } else {
    data_candidate = *data_dir / "bin" / name;
    if (px::path_exists(*data_candidate)) {
      log_line(flavour.target, Level::Info,
               fmt::format("Found Mihomo binary at (dev data dir): {}", quoted(*data_candidate)));
      return *data_candidate;
    }
  }

  if (dev_layout_enabled()) {
    auto source_dir = env_text(kDevSourceDirEnv);
    if (source_dir && !px::find_utf8_error(*source_dir)) {
      fs::path candidate = fs::path(*source_dir) / "bin" / name;
      if (px::path_exists(candidate)) {
        log_line(flavour.target, Level::Info,
                 fmt::format("Found Mihomo binary at (dev source bin): {}", quoted(candidate)));
        return candidate;
      }
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) {
      for (const fs::path& candidate :
           {cwd / std::string(kDevProjectFolder) / "bin" / name, cwd / "bin" / name}) {
        if (px::path_exists(candidate)) {
          log_line(flavour.target, Level::Info,
                   fmt::format("Found Mihomo binary at (cwd): {}", quoted(candidate)));
          return candidate;
        }
      }
    }
  }

  log_line(flavour.target, Level::Error, "Mihomo binary not found. Searched paths:");
  std::vector<fs::path> listed = beside;
  if (flavour.list_data_dir_candidate && data_candidate) listed.push_back(*data_candidate);
  for (const fs::path& p : listed) {
    log_line(flavour.target, Level::Error,
             fmt::format("  - {} (exists: {})", quoted(p), px::path_exists(p)));
  }
  return std::unexpected(AppError::e1002());
}

}  // namespace

PathOrError current_executable_path() {
  auto self = platform::current_executable();
  if (!self) {
    return std::unexpected(
        AppError::e3003(fmt::format("Failed to get exe path: {}", self.error())));
  }
  return std::move(*self);
}

PathOrError CoreLocator::executable_directory() const {
  // A root or an empty path has no parent; "prog" has the empty one.
  if (!program_.has_relative_path()) {
    return std::unexpected(AppError::e3003("Failed to get exe directory"));
  }
  return program_.parent_path();
}

PathOrError CoreLocator::sidecar_executable_path() const {
  auto dir = executable_directory();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(kCoreExecutableName);
}

PathOrError CoreLocator::find_core_binary() const {
  return search_core_binary(*this, {kLocateLog, true, true});
}

PathOrError CoreLocator::locate_core_binary() const {
  return search_core_binary(*this, {kLocateCoreLog, false, false});
}

namespace {

template <typename Answer>
PathOrError for_running_program(Answer answer) {
  auto exe = current_executable_path();
  if (!exe) return std::unexpected(exe.error());
  return answer(CoreLocator(std::move(*exe)));
}

}  // namespace

PathOrError executable_directory() {
  return for_running_program([](const CoreLocator& l) { return l.executable_directory(); });
}

PathOrError sidecar_executable_path() {
  return for_running_program([](const CoreLocator& l) { return l.sidecar_executable_path(); });
}

PathOrError find_core_binary() {
  return for_running_program([](const CoreLocator& l) { return l.find_core_binary(); });
}

PathOrError locate_core_binary() {
  return for_running_program([](const CoreLocator& l) { return l.locate_core_binary(); });
}

fs::path config_directory(const fs::path& config) {
  if (!config.has_relative_path()) return config;
  return config.parent_path();
}

PathOrError resolve_core_config_path() {
  auto data_dir = px::app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  fs::path runtime = *data_dir / std::string(kRuntimeConfigName);
  if (px::path_exists(runtime)) {
    PX_INFO(kLocateLog, "Using runtime config: {}", quoted(runtime));
    return runtime;
  }
  fs::path subscription = *data_dir / std::string(kSubscriptionConfigName);
  if (px::path_exists(subscription)) {
    PX_INFO(kLocateLog, "Using subscription config: {}", quoted(subscription));
    return subscription;
  }
  auto core_dir = px::mihomo_dir();
  if (!core_dir) return std::unexpected(core_dir.error());
  return *core_dir / std::string(kDefaultConfigName);
}

}  // namespace pexora::core
