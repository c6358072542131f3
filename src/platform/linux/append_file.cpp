// The append-only file as a descriptor opened with O_APPEND | O_CREAT, mode
// 0600 (the umask may narrow it) and close-on-exec.
#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pexora::platform {
namespace {

class DescriptorAppendFile final : public AppendFile {
 public:
  explicit DescriptorAppendFile(int fd) : fd_(fd) {}
  ~DescriptorAppendFile() override { ::close(fd_); }
  DescriptorAppendFile(const DescriptorAppendFile&) = delete;
  DescriptorAppendFile& operator=(const DescriptorAppendFile&) = delete;

  std::error_code write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::system_category()};
      }
      if (n == 0) return std::make_error_code(std::errc::io_error);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<AppendFile>, std::error_code> open_append_file(
    const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::make_unique<DescriptorAppendFile>(fd);
}

}  // namespace pexora::platform
