// The single instance on Linux: the first start holds a lock file and listens
// on a Unix socket in a 0700 runtime directory; a later start hands its
// arguments over that socket. Both sides check with SO_PEERCRED that the
// other end runs as the same user.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/single_instance.h"
#include "platform/socket_peer.h"

namespace pexora::platform {

// $XDG_RUNTIME_DIR/<name> (else /tmp/<name>-<uid>), created 0700; refused when
// it exists with another owner, other permissions or as a symbolic link.
std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view name);

// The instance whose lock and socket are in dir (listening from now on), or
// the forward to it. expected_uid is the user a peer must run as (tests pass
// another).
std::expected<SingleInstance::Acquired, std::string> acquire_single_instance_in(
    const std::filesystem::path& dir, const SecondStart& self, uid_t expected_uid);

// Sends a second start's arguments to the instance listening at socket;
// succeeds once the instance acknowledged them.
std::expected<void, std::string> forward_to_instance(const std::filesystem::path& socket,
                                                     const SecondStart& start, uid_t expected_uid);

}  // namespace pexora::platform
