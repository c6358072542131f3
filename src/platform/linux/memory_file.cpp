// The memory file as a sealed memfd, opened through /proc/self/fd.
#include "platform/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace pexora::platform {
namespace {

std::string errno_text() {
  return std::error_code(errno, std::system_category()).message();
}

class SealedMemfd final : public MemoryFile {
 public:
  explicit SealedMemfd(int fd) : fd_(fd), path_(fmt::format("/proc/self/fd/{}", fd)) {}
  ~SealedMemfd() override { ::close(fd_); }
  SealedMemfd(const SealedMemfd&) = delete;
  SealedMemfd& operator=(const SealedMemfd&) = delete;

  const std::filesystem::path& path() const override { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

std::expected<std::unique_ptr<MemoryFile>, std::string> make_memory_file(std::string_view name,
                                                                         std::string_view bytes) {
  const int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(errno_text());
  auto file = std::make_unique<SealedMemfd>(fd);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return std::unexpected(errno_text());
  }
  return file;
}

}  // namespace pexora::platform
