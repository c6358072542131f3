// getaddrinfo has no time-out of its own, so it runs on a thread of its own
// that the probe stops waiting for at the limit; the connects are
// non-blocking and waited for with poll.
#include "platform/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace pexora::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int status = 0;
  // The resolver's own error, worded in the thread that called it: errno
  // belongs to that thread.
  std::string error;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

std::string system_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// A connection to one address, or the reason it failed; ETIMEDOUT when the
// deadline passed.
int connect_one(const addrinfo& ai, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      error = ETIMEDOUT;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0) continue;
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        error = so_error;
        break;
      }
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

std::expected<void, TcpProbeFailure> tcp_connect_probe(const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, name, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* result = nullptr;
      int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &result);
      // As the standard library words a failed lookup: a system error as
      // itself, the resolver's own codes with their text.
      std::string error;
      if (status == EAI_SYSTEM) {
        error = system_text(errno);
      } else if (status != 0) {
        error = std::string("failed to lookup address information: ") + ::gai_strerror(status);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->status = status;
      lookup->error = std::move(error);
      lookup->result = result;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(TcpProbeFailure{false, e.what()});
  }
  {
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
      return std::unexpected(TcpProbeFailure{true, "timed out"});
    }
  }
  if (lookup->status != 0) return std::unexpected(TcpProbeFailure{false, lookup->error});
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* ai = lookup->result; ai != nullptr; ai = ai->ai_next) {
    int error = connect_one(*ai, deadline);
    if (error == 0) return {};
    if (error == ETIMEDOUT && Clock::now() >= deadline) {
      return std::unexpected(TcpProbeFailure{true, "timed out"});
    }
    last_error = error;
  }
  if (Clock::now() >= deadline) return std::unexpected(TcpProbeFailure{true, "timed out"});
  return std::unexpected(TcpProbeFailure{false, system_text(last_error)});
}

}  // namespace pexora::platform
