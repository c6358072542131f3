/*
 * Builds the helper's set of file paths below one root. paths_below only joins names and touches
 * no file, while service_paths applies it to the root from the environment and keeps the result
 * for the whole process.
 */
#include "linux/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace pexora::helper::linux_os {

Paths paths_below(const std::filesystem::path& root) {
  Paths p;
  p.root = root;
  p.socket_dir = root / "run/trovadex-service";
  p.socket = p.socket_dir / "Trovadex_service";
  p.pid_file = p.socket_dir / "service.pid";
  p.core_record = p.socket_dir / "core.pid";
  p.record = root / "etc/trovadex-service/service.conf";
  p.state_dir = root / "var/lib/trovadex-service";
  p.log_file = root / "var/log/pexora-service.log";
  p.unit_file = root / "etc/systemd/system/Trovadex_service.service";
  p.systemd_dir = root / "run/systemd/system";
  return p;
}

const Paths& service_paths() {
  // Built at the first call, so later changes to the environment have no effect. It is never
  // deleted, and references to it stay valid even during static destruction.
  static const Paths* const paths = [] {
    const char* value = std::getenv("TROVADEX_SERVICE_ROOT");
    const std::string root = value && *value ? value : "/";
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    // If the absolute form cannot be made, the root is used as given.
    return new Paths(paths_below(ec ? std::filesystem::path(root) : absolute));
  }();
  return *paths;
}

}  // namespace pexora::helper::linux_os
