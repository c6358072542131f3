// The process itself and the service log on Linux.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "linux/files.h"
#include "linux/paths.h"
#include "os/system.h"

namespace pexora::helper::os {

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

void use_binary_standard_streams() noexcept {}

std::string_view executable_suffix() noexcept {
  return "";
}

std::expected<std::filesystem::path, std::string> final_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return resolved;
}

bool is_plain_file(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::is_regular_file(status);
}

void append_service_log(std::string_view line) noexcept {
  // Only root writes the service's log; nobody else reads it either.
  const std::filesystem::path& path = linux_os::service_paths().log_file;
  const auto open_log = [&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  };
  int fd = open_log();
  // The first line of a fresh root may come before anything made var/log.
  if (fd < 0 && errno == ENOENT && linux_os::make_dirs(path.parent_path(), 0755)) fd = open_log();
  if (fd < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace pexora::helper::os
