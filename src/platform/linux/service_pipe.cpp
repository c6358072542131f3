// The helper service's pipe on Linux: a Unix domain socket below
// /run/trovadex-service, a directory only root and the service's group can
// enter. The client checks who serves it: only root (the service) or this
// same user may answer, so that nobody else can pose as the service.
#include "platform/service_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pexora::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the socket path for a service, connects to it and hands back a stream the caller reads
// and writes. open_service_pipe does the connect and the check of the peer's user before any byte
// is exchanged, so a SocketConnection that reaches the caller has passed both. The socket is
// non-blocking throughout: each write_all or read_once sets one deadline from the timeout, waits
// in wait_for and then tries the transfer.
constexpr std::string_view kServiceRootEnv = "TROVADEX_SERVICE_ROOT";
// Relative on purpose: joining an absolute path with / would discard the root taken from the
// environment.
constexpr std::string_view kSocketDir = "run/trovadex-service";

std::string socket_error_text(int err) {
  return std::system_category().message(err);
}

class SocketConnection final : public ServicePipeConnection {
 public:
  // Takes ownership of fd, which must be open; the destructor closes it, and copying is deleted
  // because two owners would close it twice.
  SocketConnection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  ~SocketConnection() override { ::close(fd_); }
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    const auto deadline = Clock::now() + timeout_;
    while (!bytes.empty()) {
      if (auto ready = wait_for(POLLOUT, deadline); !ready) return std::unexpected(ready.error());
      // A send may take only part of the bytes: if 4 of 10 go out, the loop waits again for the
      // other 6 under the same deadline. MSG_NOSIGNAL turns a closed peer into an error instead of
      // SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(socket_error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<std::string, std::string> read_once(std::size_t max) override {
    const auto deadline = Clock::now() + timeout_;
    std::string buffer(max, '\0');
    for (;;) {
      if (auto ready = wait_for(POLLIN, deadline); !ready) return std::unexpected(ready.error());
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(socket_error_text(errno));
      }
      // One receive, not one message: the result may be shorter than max, and it is empty once the
      // peer has closed its side.
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
  }

 private:
  std::expected<void, std::string> wait_for(short events, Clock::time_point deadline) const {
    for (;;) {
      // Rounded up so that 0.4 ms left polls for 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(socket_error_text(ETIMEDOUT));
      pollfd p{fd_, events, 0};
      // Long waits are sliced: a timeout of 150 s polls for 60, 60 and 30 s, and the deadline
      // check above ends it.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(socket_error_text(errno));
      }
      if (r > 0) return {};
    }
  }

  int fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::string service_pipe_name(std::string_view service) {
  std::filesystem::path root("/");
  if (const char* value = std::getenv(std::string(kServiceRootEnv).c_str());
      value != nullptr && *value != '\0') {
    root = value;
  }
  return (root / kSocketDir / service).lexically_normal().string();
}

std::expected<std::unique_ptr<ServicePipeConnection>, std::string> open_service_pipe(
    const std::string& pipe_name, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (pipe_name.size() >= sizeof(address.sun_path))
    return std::unexpected(socket_error_text(ENAMETOOLONG));
  // The terminating NUL comes from the zeroed address, which is why a name that fills sun_path is
  // refused above.
  std::memcpy(address.sun_path, pipe_name.data(), pipe_name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(socket_error_text(errno));
  // From here the connection owns fd, so every early return below closes it.
  auto connection = std::make_unique<SocketConnection>(fd, timeout);
  // Non-blocking: a server whose queue is full is busy, and that fails at
  // once rather than waiting.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(socket_error_text(errno));
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::unexpected(socket_error_text(errno));
  }
  // With effective user 1000, peers 0 and 1000 pass and 1001 is refused.
  if (peer.uid != 0 && peer.uid != ::geteuid()) {
    return std::unexpected("the pipe is served by user " + std::to_string(peer.uid) +
                           ", not by the service");
  }
  return connection;
}

}  // namespace pexora::platform
