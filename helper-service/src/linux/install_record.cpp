/*
 * Keeps the install record as two key=value lines and converts between that text and an
 * InstallRecord. write_record makes the directory, then replaces the file whole; read_record loads
 * the text and has parse_record check it. A record counts only when both a valid user id and an
 * absolute path are found, so a damaged file gives an error, not a half-filled record.
 * requesting_user supplies the id for callers that build a new record.
 */
#include "linux/install_record.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "linux/files.h"

namespace pexora::helper::linux_os {
namespace {

std::optional<uid_t> parse_uid(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "1000x" stops at the x, and "-1" fails because an unsigned
  // from_chars takes no sign.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // (uid_t)-1 is no user: calls such as chown read it as "leave unchanged". The check also keeps
  // the cast from cutting a larger value down to some other user's id.
  if (value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(value);
}

std::optional<uid_t> uid_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return parse_uid(value);
}

}  // namespace

std::string record_text(const InstallRecord& record) {
  return "user_uid=" + std::to_string(record.user) + "\nbinary=" + record.binary.string() + "\n";
}

std::optional<InstallRecord> parse_record(const std::string& text) {
  std::optional<uid_t> user;
  std::optional<std::filesystem::path> binary;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' splits, so the path may hold more of them. Lines without one and unknown
    // keys are passed over.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "user_uid") user = parse_uid(value);
    if (key == "binary" && !value.empty() && value.front() == '/') binary = value;
  }
  if (!user || !binary) return std::nullopt;
  return InstallRecord{*user, *binary};
}

uid_t requesting_user() {
  // A variable that is set but holds no valid id counts as unset, and the next source is tried.
  if (auto uid = uid_from_env("PKEXEC_UID")) return *uid;
  if (auto uid = uid_from_env("SUDO_UID")) return *uid;
  return ::getuid();
}

std::expected<InstallRecord, std::string> read_record(const std::filesystem::path& path) {
  // Cleared so that an error left by an earlier call is not reported; a failure that sets no errno
  // shows as EIO.
  errno = 0;
  auto text = read_small_file(path);
  if (!text) return std::unexpected(path.string() + ": " + errno_text(errno ? errno : EIO));
  auto record = parse_record(*text);
  if (!record) return std::unexpected(path.string() + ": not an install record");
  return *record;
}

std::expected<void, std::string> write_record(const std::filesystem::path& path,
                                              const InstallRecord& record) {
  // The text has no escaping: what follows a line feed would be read back as a line of its own,
  // even as another user_uid.
  if (record.binary.string().find('\n') != std::string::npos)
    return std::unexpected("the helper's path holds a line feed: " + record.binary.string());
  if (auto made = make_dirs(path.parent_path(), 0755); !made) return made;
  return write_file_atomic(path, record_text(record), 0644);
}

}  // namespace pexora::helper::linux_os
