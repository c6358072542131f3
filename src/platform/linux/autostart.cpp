// Start with the session through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<name>.desktop.
#include "platform/autostart.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/known_folders.h"
#include "platform/linux/desktop_entry.h"
#include "px/utils/atomic_file.h"

namespace pexora::platform {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> entry_path(std::string_view name) {
  auto config_home = system_known_folders().get(KnownFolder::RoamingAppData);
  if (!config_home) return std::unexpected(config_home.error());
  return *config_home / "autostart" / fmt::format("{}.desktop", name);
}

}  // namespace

std::expected<bool, std::string> autostart_entry_exists(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const fs::file_status status = fs::status(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
  }
  return fs::exists(status);
}

std::expected<void, AutostartFailure> write_autostart_entry(std::string_view name,
                                                            const fs::path& program,
                                                            const std::vector<std::string>& args) {
  auto cannot = [](std::string text) {
    return std::unexpected(AutostartFailure{AutostartFailure::Kind::CannotRun, std::move(text)});
  };
  auto path = entry_path(name);
  if (!path) return cannot(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return cannot(fmt::format("{}: {}", path->parent_path().string(), ec.message()));
  if (auto written = px::write_file_atomic(*path, autostart_entry_text(name, program, args));
      !written) {
    return cannot(fmt::format("{}: {}", path->string(), written.error().message()));
  }
  return {};
}

void remove_autostart_entry(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);  // an entry that is not there is as good as removed
}

}  // namespace pexora::platform
