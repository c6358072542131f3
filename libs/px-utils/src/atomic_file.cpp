#include "px/utils/atomic_file.h"

#include <algorithm>

#include "os/file_ops.h"
#include "px/utils/random.h"

namespace px {

namespace {

std::expected<void, FileError> replace_by_step(const std::filesystem::path& path,
                                               std::string_view bytes, std::uint32_t mode,
                                               bool sync) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + random_hex(6);
  bool made = false;
  if (std::error_code ec = os::create_synced_file(temp, bytes, mode, sync, &made)) {
    return std::unexpected(FileError{made ? FileError::Step::Data : FileError::Step::Open, ec});
  }
  // A rename that fails leaves the new file without its place: not made.
  if (std::error_code ec = os::replace_file(temp, path)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(FileError{FileError::Step::Open, ec});
  }
  if (sync) os::sync_directory(path.parent_path());  // makes the rename itself durable
  return {};
}

std::expected<void, std::error_code> replace_with(const std::filesystem::path& path,
                                                  std::string_view bytes, std::uint32_t mode,
                                                  bool sync) {
  if (auto done = replace_by_step(path, bytes, mode, sync); !done) {
    return std::unexpected(done.error().code);
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, std::uint32_t mode) {
  return replace_with(path, bytes, mode, true);
}

std::expected<void, std::error_code> replace_file_contents(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           std::uint32_t mode) {
  return replace_with(path, bytes, mode, false);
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

std::size_t sweep_stale_temporaries(const std::filesystem::path& dir,
                                    std::chrono::seconds min_age) {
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
                                                      std::uint32_t mode) {
  auto bytes = read_file(from, static_cast<std::size_t>(-1));
  if (!bytes) return std::unexpected(bytes.error());
  return write_file_atomic(to, *bytes, mode);
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  if (std::error_code owner_ec = os::restrict_own_directory(dir)) return std::unexpected(owner_ec);
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  return os::read_whole_file(path, max_bytes);
}

std::expected<std::string, FileError> read_file_by_step(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  bool opened = false;
  auto text = os::read_whole_file(path, max_bytes, &opened);
  if (!text) {
    return std::unexpected(
        FileError{opened ? FileError::Step::Data : FileError::Step::Open, text.error()});
  }
  return std::move(*text);
}

std::expected<void, FileError> write_file_atomic_by_step(const std::filesystem::path& path,
                                                         std::string_view bytes,
                                                         std::uint32_t mode) {
  return replace_by_step(path, bytes, mode, true);
}

}  // namespace px
