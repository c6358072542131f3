// Waiting for c-ares's sockets to become ready, the readiness wait of the
// plain DNS exchange. One implementation per system: posix/socket_wait.cpp
// today.
#pragma once

#include <ares.h>

#include <chrono>
#include <span>

namespace px::api::os {

// One socket to watch: what is asked of it, then what was found.
struct SocketWait {
  ares_socket_t socket = ARES_SOCKET_BAD;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // data, an error or a hang-up: c-ares reads to find out which
  bool writable = false;
};

// Waits up to timeout for any of the sockets to be ready and marks those
// that are; false when none became ready in time or the wait failed. With
// no sockets it only waits.
bool wait_sockets(std::span<SocketWait> sockets, std::chrono::milliseconds timeout);

}  // namespace px::api::os
