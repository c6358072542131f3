// The pipe server: one request and one reply per client, clients served side
// by side, until its running flag is cleared.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "ipc/protocol.h"
#include "os/system.h"

namespace pexora::helper {

// Clients served at once; one more waits until one of them is done, which
// each is within its read and write deadlines.
inline constexpr std::size_t kMaxPipeClients = 16;

// Shared by the service main, which clears running at the stop, and the
// pipe thread, which tests it before every iteration.
struct IpcServer {
  std::atomic<bool> running{true};
};

// The pipe thread's body; returns once running is found cleared (the
// service main releases the endpoint after clearing it) and every client
// is done.
void run_ipc_server(std::shared_ptr<IpcServer> server, os::PipeEndpoint& endpoint,
                    CoreControl& core);

}  // namespace pexora::helper
