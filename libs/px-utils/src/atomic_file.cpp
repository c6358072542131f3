#include "px/utils/atomic_file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "px/utils/random.h"

namespace px {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + random_hex(6);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code ec = write_all(fd, bytes);
  if (!ec && ::fchmod(fd, mode) != 0) ec = last_error();  // the umask may have narrowed it
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  sync_directory(path.parent_path());
  return {};
}

namespace {

// "NAME.tmp-" followed by the 12 lower-case hex digits of random_hex(6).
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kDigits = 12;
  if (name.size() <= kMark.size() + kDigits) return false;
  const std::string_view tail = name.substr(name.size() - kDigits);
  if (name.substr(name.size() - kDigits - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(tail.begin(), tail.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::size_t sweep_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;  // links and folders stay
    if (!is_temporary_name(it->path().filename().native())) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || now - written < min_age) continue;
    if (fs::remove(it->path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

std::expected<void, std::error_code> copy_file_atomic(const std::filesystem::path& from,
                                                      const std::filesystem::path& to,
                                                      mode_t mode) {
  auto bytes = read_file(from, static_cast<std::size_t>(-1));
  if (!bytes) return std::unexpected(bytes.error());
  return write_file_atomic(to, *bytes, mode);
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  if (st.st_uid == ::getuid() && (st.st_mode & 0777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace px
