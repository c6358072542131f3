// A client's rights for file access, taken on one thread of the service
// only: Linux keeps a file-system uid, gid and group list per thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace pexora::helper::linux_os {

struct FileRights {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};

// Runs fn on this thread with the rights' ids as its file-system ids and
// the rights' groups as its groups, then with the service's own again; the
// other threads keep the service's throughout. The failure is the system's
// text, and fn has not run. A thread that cannot get its own ids back ends
// the process.
std::expected<void, std::string> with_file_rights(const FileRights& rights,
                                                  const std::function<void()>& fn);

}  // namespace pexora::helper::linux_os
