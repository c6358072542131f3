// The process itself and the service log on Linux.
#include <fcntl.h>
#include <sys/stat.h>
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

std::expected<std::string, ReadFailure> read_plain_file(const std::filesystem::path& path,
                                                        std::size_t max) {
  // No link is followed and a FIFO does not hold the open; what is read is
  // the regular file the descriptor shows.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(ReadFailure{ReadRefusal::NotPlain, {}});
    return std::unexpected(ReadFailure{ReadRefusal::Unreadable, linux_os::errno_text(errno)});
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(ReadFailure{ReadRefusal::Unreadable, linux_os::errno_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadRefusal::NotPlain, {}});
  if (static_cast<std::uintmax_t>(st.st_size) > max)
    return std::unexpected(ReadFailure{ReadRefusal::TooLarge, {}});
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(ReadFailure{ReadRefusal::Unreadable, linux_os::errno_text(errno)});
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grew while it was read.
    if (bytes.size() > max) return std::unexpected(ReadFailure{ReadRefusal::TooLarge, {}});
  }
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  return linux_os::write_file_atomic(path, bytes, 0600);
}

std::expected<std::filesystem::path, std::string> core_home_dir() {
  // Made 0700 root by the dispatcher before the service main ran.
  const std::filesystem::path& dir = linux_os::service_paths().state_dir;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(dir.string() + ": " + linux_os::errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(dir.string() + ": not a folder of the service's own");
  return dir;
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
