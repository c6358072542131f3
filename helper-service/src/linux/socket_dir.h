// The directory of the service's socket and pid file: root's, never a link,
// 0750 with the group of the one user the socket serves (0700 without one).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pexora::helper::linux_os {

std::expected<void, std::string> prepare_socket_dir(const std::filesystem::path& dir,
                                                    std::optional<gid_t> group);

}  // namespace pexora::helper::linux_os
