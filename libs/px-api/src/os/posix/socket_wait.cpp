// The readiness wait for c-ares's sockets on POSIX systems (poll).
#include "os/socket_wait.h"

#include <poll.h>

#include <array>

namespace px::api::os {

bool wait_sockets(std::span<SocketWait> sockets, std::chrono::milliseconds timeout) {
  std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
  nfds_t n = 0;
  for (const SocketWait& s : sockets) {
    // The array is fixed at the number of sockets c-ares reports at once; entries beyond it are
    // not watched and keep their flags.
    if (n == fds.size()) break;
    short events = 0;
    if (s.want_read) events |= POLLIN;
    if (s.want_write) events |= POLLOUT;
    fds[n++] = pollfd{s.socket, events, 0};
  }
  const int ready = ::poll(fds.data(), n, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    // poll reports POLLERR and POLLHUP even when not asked, so a socket watched only for writing
    // can come back readable.
    sockets[i].readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
  return true;
}

}  // namespace px::api::os
