// Loopback peers built on cpp-httplib wait for a slow client as a real web
// server does (nginx allows 60 s for a request), not the library's 5 s: on a
// loaded machine a TLS handshake or a request can be descheduled for seconds,
// and a peer that drops it then fails a test that did nothing wrong.
#pragma once

#include <httplib.h>

namespace pexora::test_support {

inline void use_peer_timeouts(httplib::Server& server) {
  server.set_read_timeout(60, 0);
  server.set_write_timeout(60, 0);
}

}  // namespace pexora::test_support
