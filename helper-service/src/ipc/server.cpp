#include "ipc/server.h"

#include <chrono>
#include <string>
#include <thread>

#include "base/service_log.h"

namespace pexora::helper {
namespace {

std::string failure_text(const os::PipeFailure& failure) {
  return failure.call + " failed, error: " + std::to_string(failure.code);
}

void serve_client(os::PipeClient& client, CoreControl& core) {
  log_ipc("Client connected");
  const os::PipeClient::Read read = client.read_once(kMaxRequestBytes);
  if (!read.ok || read.bytes.empty()) {
    log_ipc(read.call + " failed or empty, success=" + std::to_string(read.ok ? 1 : 0) +
            ", bytes_read=" + std::to_string(read.bytes.size()) +
            ", error=" + std::to_string(read.error));
    return;
  }
  const std::string text = request_text(read.bytes);
  log_ipc("Received request: " + text);
  const std::string reply = reply_to(text, core);
  log_ipc("Sending response: " + reply);
  if (auto failure = client.write_all(reply)) log_ipc(failure_text(*failure));
  client.flush();
}

}  // namespace

void run_ipc_server(std::shared_ptr<IpcServer> server, os::PipeEndpoint& endpoint,
                    CoreControl& core) {
  log_service("IPC server thread started");
  log_ipc("IPC server starting, pipe name: " + endpoint.name());
  if (auto access = endpoint.prepare_access()) {
    log_ipc("Pipe access rules in use: " + *access);
  } else {
    log_ipc("Failed to create security descriptor, error: " + std::to_string(access.error()));
    log_ipc("Using default security descriptor (may fail for non-admin users)");
  }

  for (std::uint64_t n = 1; server->running.load(); ++n) {
    if (n == 1 || n % 100 == 0) log_ipc("IPC loop iteration " + std::to_string(n));
    if (auto failure = endpoint.create_instance()) {
      log_ipc(failure_text(*failure));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (n == 1) log_ipc("Pipe created successfully, waiting for client...");
    os::PipeEndpoint::Wait wait = endpoint.wait_for_client();
    if (wait.failure) log_ipc(failure_text(*wait.failure));
    if (!wait.client) continue;
    serve_client(*wait.client, core);
    wait.client.reset();
    log_ipc("Client disconnected");
  }

  log_ipc("IPC server stopped");
  log_service("IPC server thread exiting");
}

}  // namespace pexora::helper
