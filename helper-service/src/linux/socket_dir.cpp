/*
 * Makes the socket directory or repairs an existing one, then sets its owner and mode through an
 * open descriptor rather than by name, so that the changes land on the very directory that was
 * checked.
 */
#include "linux/socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linux/files.h"

namespace pexora::helper::linux_os {
namespace {

int open_dir(const std::filesystem::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::unexpected<std::string> failure(const std::filesystem::path& dir, int error) {
  return std::unexpected(dir.string() + ": " + errno_text(error));
}

}  // namespace

std::expected<void, std::string> prepare_socket_dir(const std::filesystem::path& dir,
                                                    std::optional<gid_t> group) {
  if (auto made = make_dirs(dir, 0700); !made) return made;
  int fd = open_dir(dir);
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a plain file; other errors are
  // returned as they are.
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    // A link or a file in its place is removed, and the directory made anew.
    if (::unlink(dir.c_str()) != 0) return failure(dir, errno);
    if (::mkdir(dir.c_str(), 0700) != 0) return failure(dir, errno);
    fd = open_dir(dir);
  }
  if (fd < 0) return failure(dir, errno);
  // Group 1000 gives root:1000 with 0750; no group gives root:root with 0700.
  const bool ok = ::fchown(fd, 0, group.value_or(0)) == 0 && ::fchmod(fd, group ? 0750 : 0700) == 0;
  // Saved because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!ok) return failure(dir, error);
  return {};
}

}  // namespace pexora::helper::linux_os
