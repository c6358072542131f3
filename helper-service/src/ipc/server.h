// The pipe server: one client at a time, one request and one reply each,
// until its running flag is cleared.
#pragma once

#include <atomic>
#include <memory>

#include "ipc/protocol.h"
#include "os/system.h"

namespace pexora::helper {

// Shared by the service main, which clears running at the stop, and the
// pipe thread, which tests it before every iteration.
struct IpcServer {
  std::atomic<bool> running{true};
};

// The pipe thread's body; returns once running is found cleared (the
// service main releases the endpoint after clearing it).
void run_ipc_server(std::shared_ptr<IpcServer> server, os::PipeEndpoint& endpoint,
                    CoreControl& core);

}  // namespace pexora::helper
