// The desktop program's side of the helper service's pipe: one request and
// one reply per connection (START with the two paths in Base64, STOP,
// STATUS, VERSION), and the wait until the service answers at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/service_client.h"

namespace pexora::service {

inline constexpr std::string_view kServiceName = "Trovadex_service";
// The service writes its reply in one go; anything past this is not read.
inline constexpr std::size_t kMaxReplyBytes = 4096;
// The service answers at once; this only ends an exchange with a service
// that accepted the connection and hangs.
inline constexpr std::chrono::milliseconds kExchangeTimeout{10'000};

// The pipe as the logs name it.
std::string service_pipe_name();

// One exchange on the named pipe: the reply decoded as UTF-8 (bad bytes
// become U+FFFD), not trimmed; or "Failed to connect to service: {}",
// "Failed to send request: {}", "Failed to read response: {}".
std::expected<std::string, std::string> send_pipe_request(
    const std::string& pipe_name, std::string_view request,
    std::chrono::milliseconds timeout = kExchangeTimeout);

// The program's transport: every exchange runs on the blocking pool.
class PipeServiceClient final : public core::ServiceClient {
 public:
  explicit PipeServiceClient(std::string pipe_name = service_pipe_name(),
                             std::chrono::milliseconds timeout = kExchangeTimeout);
  std::expected<std::string, std::string> send_request(std::string_view request) override;

 private:
  std::string pipe_name_;
  std::chrono::milliseconds timeout_;
};

struct IpcWaitTiming {
  std::chrono::milliseconds limit{5'000};
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds max_pause{500};
  // Both replaceable, so that the back-off is checked without waiting it.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Asks VERSION until any reply comes (success) or the limit has passed:
// "Service IPC not ready after {} attempts ({}). Pipe: {}".
std::expected<void, std::string> wait_for_service_ipc(core::ServiceClient& client,
                                                      const IpcWaitTiming& timing = {});

}  // namespace pexora::service
