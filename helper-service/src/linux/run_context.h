// What the running service learnt at its start: the one user besides root
// that its socket serves, and that user's primary group.
#pragma once

#include <sys/types.h>

#include <optional>

namespace pexora::helper::linux_os {

struct RunContext {
  std::optional<uid_t> user;
  std::optional<gid_t> group;
  int access_error = 0;  // why there is no user (errno), when there is none
};

// Set once by the dispatcher before the service main runs.
RunContext& run_context();

}  // namespace pexora::helper::linux_os
