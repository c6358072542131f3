// The service's pipe on Linux: a Unix domain socket in a root-owned
// directory that only the recorded user's group may enter; every client's
// credentials are checked with SO_PEERCRED.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/service_log.h"
#include "linux/file_rights.h"
#include "linux/paths.h"
#include "linux/run_context.h"
#include "os/system.h"

namespace pexora::helper::os {
namespace {

// A client that connects and never writes (or never takes its reply) is
// dropped after this; the desktop program writes its request at once.
constexpr int kClientTimeoutMs = 2000;

// Waits for fd or for the wake descriptor. False covers a timeout, a poll error and a wake-up, and
// only the last sets woken. The wake descriptor is looked at first, so it wins when both are
// ready. A hang-up or error on fd returns true, which leaves the next recv or accept to report it.
bool wait_readable(int fd, int wake, int timeout_ms, bool& woken) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  woken = false;
  while (true) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents & POLLIN) {
      woken = true;
      return false;
    }
    return true;
  }
}

// The peer's supplementary groups as they were when it connected; none
// where the system cannot tell them (its rights are then the narrower).
std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The size is in bytes both ways. 32 slots offer 128 bytes; for a peer with 40 groups the
    // system answers ERANGE and 160, which makes 41 slots for the next attempt.
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    // The size needed is what the system wrote back.
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return {};
}

// One accepted connection. It owns fd_ and closes it, but wake_ belongs to the endpoint, which
// must therefore outlive its clients. The rights are those taken at accept time and serve
// read_as_caller.
class SocketClient final : public PipeClient {
 public:
  SocketClient(int fd, int wake, linux_os::FileRights rights)
      : fd_(fd), wake_(wake), rights_(std::move(rights)) {
    // 2000 ms becomes 2 s and 0 µs; 2500 would become 2 s and 500000 µs. This bounds sending only,
    // as read_once bounds its wait through poll.
    const timeval limit{kClientTimeoutMs / 1000, (kClientTimeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~SocketClient() override { ::close(fd_); }

  Read read_once(std::size_t max) override {
    Read read;
    read.call = "recv";
    bool woken = false;
    if (!wait_readable(fd_, wake_, kClientTimeoutMs, woken)) {
      // ECANCELED means release() was called, so the caller can tell a stopping service from a
      // slow client.
      read.error = woken ? ECANCELED : ETIMEDOUT;
      return read;
    }
    std::string buffer(max, '\0');
    while (true) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read.error = errno;
        return read;
      }
      // Zero bytes means the peer has closed its sending side. That is a successful read with
      // empty bytes, not an error.
      buffer.resize(static_cast<std::size_t>(n));
      read.ok = true;
      read.bytes = std::move(buffer);
      return read;
    }
  }

  std::optional<PipeFailure> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL a client that has gone would raise SIGPIPE, which ends the process by
      // default; this way it comes back as EPIPE. A send may take only part of the bytes, so the
      // loop goes on with the rest. When the send limit runs out, the EAGAIN ends the write as a
      // failure.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return PipeFailure{"send", n < 0 ? errno : EPIPE};
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  void flush() override {}

  std::expected<std::string, ReadFailure> read_as_caller(const std::filesystem::path& path,
                                                         std::size_t max) override {
    if (rights_.uid == 0) return read_plain_file(path, max);
    std::expected<std::string, ReadFailure> bytes;
    // Two results come back: ran tells whether the rights could be taken on, bytes how the read
    // itself went.
    auto ran = linux_os::with_file_rights(rights_, [&] { bytes = read_plain_file(path, max); });
    if (!ran) return std::unexpected(ReadFailure{ReadRefusal::Unreadable, ran.error()});
    return bytes;
  }

 private:
  int fd_;
  int wake_;
  linux_os::FileRights rights_;
};

PipeEndpoint::Wait failure_wait(PipeFailure failure) {
  PipeEndpoint::Wait wait;
  wait.failure = std::move(failure);
  return wait;
}

// Listens on one socket and hands out clients one at a time. create_instance must succeed before
// wait_for_client is called. release() signals wake_, which is never read back, so from then on
// the waits of the endpoint and of its clients return at once.
class SocketEndpoint final : public PipeEndpoint {
 public:
  SocketEndpoint() : path_(linux_os::service_paths().socket) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SocketEndpoint() override {
    // The socket file is removed only by an endpoint that was listening, so one that never got
    // that far leaves the file alone.
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(path_.c_str());
    }
    if (wake_ >= 0) ::close(wake_);
  }

  std::string name() const override { return path_.string(); }

  std::expected<std::string, long> prepare_access() override {
    const linux_os::RunContext& context = linux_os::run_context();
    if (!context.user || !context.group) return std::unexpected(context.access_error);
    return "directory 0750 root:" + std::to_string(*context.group) +
           ", socket 0660 root:" + std::to_string(*context.group) + ", clients uid 0 or " +
           std::to_string(*context.user);
  }

  std::optional<PipeFailure> create_instance() override {
    // The one listening socket serves all clients, so a repeated call has nothing to do.
    if (listen_fd_ >= 0) return std::nullopt;
    if (wake_ < 0) return PipeFailure{"eventfd", errno};
    // A socket left by a service that did not end cleanly is replaced.
    struct stat st {};
    // bind refuses a name that exists. lstat looks at a symbolic link itself, so the link goes and
    // not its target; a directory is left for bind to fail on.
    if (::lstat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path_.c_str());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = path_.string();
    // The name needs room for its closing zero: with Linux's 108-byte sun_path, 107 bytes are the
    // most that fit.
    if (path.size() >= sizeof address.sun_path) return PipeFailure{"bind", ENAMETOOLONG};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return PipeFailure{"socket", errno};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      return PipeFailure{"bind", error};
    }
    const linux_os::RunContext& context = linux_os::run_context();
    // With no known group the socket stays with root alone: group 0 and mode 0600.
    const gid_t group = context.group.value_or(0);
    const mode_t mode = context.group ? 0660 : 0600;
    if (::fchownat(AT_FDCWD, path.c_str(), 0, group, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::chmod(path.c_str(), mode) != 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return PipeFailure{"chmod", error};
    }
    // Listening starts only after owner and mode are set. Until then connections are refused, so
    // none gets in under the mode that bind gave the file.
    if (::listen(fd, 64) != 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return PipeFailure{"listen", error};
    }
    listen_fd_ = fd;
    return std::nullopt;
  }

  Wait wait_for_client() override {
    while (true) {
      bool woken = false;
      if (!wait_readable(listen_fd_, wake_, -1, woken)) {
        // An empty Wait, with neither client nor failure, tells the caller that release() was
        // called.
        if (woken) return {};
        return failure_wait({"poll", errno});
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A client that gave up before it was accepted is no fault of the listening socket.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return failure_wait({"accept", errno});
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      // These are the ids the kernel noted when the client connected, not something the client
      // states.
      const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
      const auto& user = linux_os::run_context().user;
      // When the ids cannot be read the client is refused, and when no user is recorded only root
      // passes.
      if (known && (peer.uid == 0 || (user && peer.uid == *user))) {
        Wait wait;
        wait.client = std::make_unique<SocketClient>(
            fd, wake_, linux_os::FileRights{peer.uid, peer.gid, peer_groups(fd)});
        return wait;
      }
      log_ipc("Refused a client of uid " + (known ? std::to_string(peer.uid) : "?") + " (pid " +
              (known ? std::to_string(peer.pid) : "?") + ")");
      ::close(fd);
    }
  }

  void release() override {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_ = -1;
};

}  // namespace

std::unique_ptr<PipeEndpoint> make_pipe_endpoint(std::string_view) {
  return std::make_unique<SocketEndpoint>();
}

}  // namespace pexora::helper::os
