/*
 * Accepts pipe clients in a loop and normally answers each on a detached thread, which reports
 * back through a shared counter. Each pass creates a pipe instance, waits for a free place, then
 * waits for a client and hands it over. Once running is cleared the server still waits for the
 * counter to reach zero, because the threads use core by reference.
 */
#include "ipc/server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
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
  // A successful read of zero bytes also ends here, so such a client gets no reply.
  if (!read.ok || read.bytes.empty()) {
    log_ipc(read.call + " failed or empty, success=" + std::to_string(read.ok ? 1 : 0) +
            ", bytes_read=" + std::to_string(read.bytes.size()) +
            ", error=" + std::to_string(read.error));
    return;
  }
  const std::string text = request_text(read.bytes);
  log_ipc("Received request: " + text);
  const std::string reply = reply_to(text, core, client);
  log_ipc("Sending response: " + reply);
  if (auto failure = client.write_all(reply)) log_ipc(failure_text(*failure));
  client.flush();
}

// The clients being served, each on a detached thread of its own; shared
// with those threads, which may still be on their way out when the server
// has seen the count reach zero.
class ClientCount {
 public:
  void wait_below(std::size_t limit) {
    std::unique_lock lock(mutex_);
    // The limit is exclusive: 16 lets the server go on with at most 15 clients active, and 1 waits
    // until there are none.
    changed_.wait(lock, [&] { return active_ < limit; });
  }
  void add() {
    std::lock_guard lock(mutex_);
    ++active_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t active_ = 0;
};

void serve_and_close(std::unique_ptr<os::PipeClient> client, CoreControl& core) {
  serve_client(*client, core);
  // Destroyed here, before the caller lowers the count, so that a count of zero means no client
  // object is left.
  client.reset();
  log_ipc("Client disconnected");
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

  auto clients = std::make_shared<ClientCount>();
  for (std::uint64_t n = 1; server->running.load(); ++n) {
    if (n == 1 || n % 100 == 0) log_ipc("IPC loop iteration " + std::to_string(n));
    if (auto failure = endpoint.create_instance()) {
      log_ipc(failure_text(*failure));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (n == 1) log_ipc("Pipe created successfully, waiting for client...");
    clients->wait_below(kMaxPipeClients);
    os::PipeEndpoint::Wait wait = endpoint.wait_for_client();
    if (wait.failure) log_ipc(failure_text(*wait.failure));
    if (!wait.client) continue;
    // Counted before the thread exists, so the final wait cannot miss a client whose thread has
    // not run yet.
    clients->add();
    // The shared pointer keeps the client reachable for the catch block: moved straight into the
    // lambda, it would be destroyed with it when the thread cannot be made.
    auto job = std::make_shared<std::unique_ptr<os::PipeClient>>(std::move(wait.client));
    try {
      std::thread([job, &core, clients] {
        serve_and_close(std::move(*job), core);
        clients->done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this client is served here, the others wait.
      serve_and_close(std::move(*job), core);
      clients->done();
    }
  }
  // The release has ended every client's wait; they are gone before the
  // endpoint is.
  clients->wait_below(1);

  log_ipc("IPC server stopped");
  log_service("IPC server thread exiting");
}

}  // namespace pexora::helper
