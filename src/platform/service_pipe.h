// The helper service's pipe, as the desktop program reaches it: one request
// and one reply per connection. Windows: the named pipe
// "\\.\pipe\Trovadex_service", which LocalSystem, the Administrators or this
// user must own. Linux: a Unix domain socket in a directory
// that only root and the service's group can enter, whose server must run as
// root (checked with SO_PEERCRED). Reply checks and messages stay above this.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pexora::platform {

class ServicePipeConnection {
 public:
  virtual ~ServicePipeConnection() = default;
  // Writes every byte (an interrupted write is repeated); the failure is the
  // system's error text.
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
  // One read of at most max bytes; the empty text when the server closed
  // without writing. The failure is the system's error text.
  virtual std::expected<std::string, std::string> read_once(std::size_t max) = 0;
};

// The pipe of a service as the logs name it: on Windows "\\.\pipe\<service>",
// on Linux the socket's path (below TROVADEX_SERVICE_ROOT when that is set,
// so that tests run a helper of their own).
std::string service_pipe_name(std::string_view service);

// Connects without waiting for a busy pipe (a busy, missing or refused pipe
// fails at once). Every later write and read gives up after timeout. The
// failure is the system's error text.
std::expected<std::unique_ptr<ServicePipeConnection>, std::string> open_service_pipe(
    const std::string& pipe_name, std::chrono::milliseconds timeout);

}  // namespace pexora::platform
