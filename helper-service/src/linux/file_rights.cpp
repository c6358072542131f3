#include "linux/file_rights.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "linux/files.h"

namespace pexora::helper::linux_os {
namespace {

// The system calls themselves: the C library's setgroups changes every
// thread of the process, and its setfsuid reports no failure.
int set_groups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The thread's file-system uid after asking for id (-1 only reads it).
uid_t set_fs_uid(uid_t id) {
  ::syscall(SYS_setfsuid, id);
  return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
}

gid_t set_fs_gid(gid_t id) {
  ::syscall(SYS_setfsgid, id);
  return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
}

std::vector<gid_t> own_groups() {
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && ::getgroups(n, groups.data()) != n) groups.clear();
  return groups;
}

// Puts the service's own ids back when it goes, however fn ended.
class Restore {
 public:
  Restore(uid_t uid, gid_t gid, std::vector<gid_t> groups)
      : uid_(uid), gid_(gid), groups_(std::move(groups)) {}
  ~Restore() {
    // The uid first: the kernel gives back the file capabilities with it.
    // A thread left with a client's ids would serve the next one wrongly.
    if (set_fs_uid(uid_) != uid_ || set_fs_gid(gid_) != gid_ || set_groups(groups_) != 0)
      std::abort();
  }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

}  // namespace

std::expected<void, std::string> with_file_rights(const FileRights& rights,
                                                  const std::function<void()>& fn) {
  const uid_t own_uid = set_fs_uid(static_cast<uid_t>(-1));
  const gid_t own_gid = set_fs_gid(static_cast<gid_t>(-1));
  std::vector<gid_t> groups = own_groups();
  if (set_groups(rights.groups) != 0) return std::unexpected(errno_text(errno));
  Restore restore(own_uid, own_gid, std::move(groups));
  if (set_fs_gid(rights.gid) != rights.gid || set_fs_uid(rights.uid) != rights.uid)
    return std::unexpected(errno_text(EPERM));
  fn();
  return {};
}

}  // namespace pexora::helper::linux_os
