// Whether a TCP port on the loopback address can be listened on, the probe
// behind the free-port search for the proxy core's listeners. One
// implementation per system: posix/loopback_port.cpp today.
#pragma once

#include <cstdint>

namespace px::config::os {

// Binds and listens on 127.0.0.1:port the way the core does (address reuse
// on, so a port held only by closed connections in TIME_WAIT is free) and
// closes again at once. Port 0 lets the system pick one.
bool can_listen_on_loopback(std::uint16_t port);

}  // namespace px::config::os
