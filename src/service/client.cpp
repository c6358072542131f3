/*
 * Talks to the helper service over its named pipe. PipeServiceClient hands each request to the
 * blocking pool, where send_pipe_request() opens a new pipe, writes, reads one reply and closes.
 * wait_for_service_ipc() works on any ServiceClient and repeats VERSION with growing pauses until
 * a reply arrives or the limit is reached.
 */
#include "service/client.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/service_pipe.h"
#include "px/utils/log.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"

namespace pexora::service {
namespace {

constexpr std::string_view kClientLog = "pexora_lib::service::client";

using Clock = std::chrono::steady_clock;

std::string elapsed_text(Clock::duration d) {
  return px::log::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Thins the debug log of a long wait: attempts 1, 2, 3, 5, 10, 15 and so on are written.
bool logged_attempt(std::uint32_t attempt) {
  return attempt <= 3 || attempt % 5 == 0;
}

}  // namespace

std::string service_pipe_name() {
  return platform::service_pipe_name(kServiceName);
}

std::expected<std::string, std::string> send_pipe_request(const std::string& pipe_name,
                                                          std::string_view request,
                                                          std::chrono::milliseconds timeout) {
  PX_DEBUG(kClientLog, "IPC send_request to pipe: {}", pipe_name);
  auto pipe = platform::open_service_pipe(pipe_name, timeout);
  if (!pipe) {
    PX_DEBUG(kClientLog, "Failed to open pipe {}: {}", pipe_name, pipe.error());
    return std::unexpected(fmt::format("Failed to connect to service: {}", pipe.error()));
  }
  PX_DEBUG(kClientLog, "Pipe opened, sending request: {}", request);
  if (auto sent = (*pipe)->write_all(request); !sent) {
    return std::unexpected(fmt::format("Failed to send request: {}", sent.error()));
  }
  // A single read takes the whole reply, up to kMaxReplyBytes; there is no loop to collect a
  // second part.
  auto reply = (*pipe)->read_once(kMaxReplyBytes);
  if (!reply) return std::unexpected(fmt::format("Failed to read response: {}", reply.error()));
  std::string text = px::lossy_utf8(*reply);
  PX_DEBUG(kClientLog, "IPC response: {}", text);
  return text;
}

PipeServiceClient::PipeServiceClient(std::string pipe_name, std::chrono::milliseconds timeout)
    : pipe_name_(std::move(pipe_name)), timeout_(timeout) {}

std::expected<std::string, std::string> PipeServiceClient::send_request(std::string_view request) {
  // Pipe I/O blocks; it never holds a command worker.
  std::string copy(request);
  return px::run_blocking([&] { return send_pipe_request(pipe_name_, copy, timeout_); });
}

std::expected<void, std::string> wait_for_service_ipc(core::ServiceClient& client,
                                                      const IpcWaitTiming& timing) {
  auto now = [&] { return timing.now ? timing.now() : Clock::now(); };
  auto sleep = [&](std::chrono::milliseconds d) {
    if (timing.sleep) {
      timing.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  // Used only in the log and error texts; the requests go wherever client sends them.
  const std::string pipe = service_pipe_name();
  const Clock::time_point start = now();
  std::chrono::milliseconds pause = timing.first_pause;
  std::uint32_t attempts = 0;
  PX_INFO(kClientLog, "Waiting for service IPC on pipe: {}", pipe);
  for (;;) {
    const Clock::duration elapsed = now() - start;
    // The limit is checked only before an attempt, so a slow exchange or the last pause can carry
    // the wait past it.
    if (elapsed >= timing.limit) {
      return std::unexpected(fmt::format("Service IPC not ready after {} attempts ({}). Pipe: {}",
                                         attempts, elapsed_text(elapsed), pipe));
    }
    ++attempts;
    auto reply = client.send_request("VERSION");
    // The content of the reply does not matter, as any answer proves the service is listening.
    if (reply) {
      PX_INFO(kClientLog, "Service ready after {} attempts ({}), response: {}", attempts,
              elapsed_text(now() - start), *reply);
      return {};
    }
    if (logged_attempt(attempts))
      PX_DEBUG(kClientLog, "IPC attempt {} failed: {}", attempts, reply.error());
    sleep(pause);
    // With the defaults the pauses run 100, 200, 400, 500, 500 ms. If each attempt fails at once,
    // the twelfth starts at 4700 ms and the check at 5200 ms gives up.
    pause = std::min(pause * 2, timing.max_pause);
  }
}

}  // namespace pexora::service
