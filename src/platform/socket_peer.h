// The user at the other end of a local connection, for the servers that
// answer only their own user (the single instance, the tests' control
// socket). On Linux it is implemented beside the single instance, which
// checks its peers the same way.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace pexora::platform {

// The user id of the process at the other end of a connected Unix socket.
std::expected<uid_t, std::string> peer_uid(int fd);

}  // namespace pexora::platform
