/*
 * File helpers that replace a whole file, create directories and read with a size bound. A write
 * goes to a temporary file beside the target, is synced and then renamed over it, so a reader who
 * opens the target finds the old content or the new, never a part.
 */
#include "linux/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace pexora::helper::linux_os {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temporary_name(const std::filesystem::path& path) {
  std::random_device random;
  return path.string() + ".tmp-" + std::to_string(random()) + std::to_string(::getpid());
}

}  // namespace

std::string errno_text(int error) {
  return std::strerror(error);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view text, mode_t mode) {
  const std::string temp = temporary_name(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  // fchmod sets the exact mode, since the umask reduces the one given to open. The fsync comes
  // before the rename, or a crash could leave the final name on incomplete content.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // Saved now because the close and unlink below may change errno.
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(path.string() + ": " + errno_text(error));
  }
  // Syncing the directory makes the rename itself durable; a failure here is not reported, as the
  // new file is already in place.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> make_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.has_parent_path() && path.parent_path() != path) {
    struct stat st {};
    if (::stat(path.parent_path().c_str(), &st) != 0) {
      // Missing parents get 0755; the caller's mode applies to the last directory only.
      if (auto made = make_dirs(path.parent_path(), 0755); !made) return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(path.string() + ": " + errno_text(errno));
  return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // The loop still runs at exactly max bytes, so a file of that size reaches its end and is
  // accepted, while one byte more gets it refused.
  while (text.size() <= max) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > max) return std::nullopt;
  return text;
}

}  // namespace pexora::helper::linux_os
