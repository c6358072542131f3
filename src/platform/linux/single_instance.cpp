// The single instance over a Unix socket beside a lock file.
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "px/utils/log.h"

namespace pexora::platform {
namespace {

// Decides by a file lock whether this process becomes the running instance or hands its start to
// the one that is. The lock holder binds the socket and gets a SocketInstance, whose thread
// answers later starts once serve() is called. Any other process sends its arguments and working
// directory as one JSON line, waits for the line "ok" and gets Forwarded. Each side compares the
// other's user with the expected one before it exchanges data. The lock is held as long as the
// SocketInstance lives, and only its holder may remove or bind the socket path.
constexpr std::string_view kSingleInstanceLog = "webview_shell::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kIoTimeoutMs = 2000;

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The size must leave room for the final NUL, which is copied along with the path.
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(fmt::format("socket path too long: {}", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Reads until a line feed, the cap or the deadline.
std::expected<std::string, std::string> read_line(int fd) {
  std::string data;
  // One deadline for the whole line, so a peer that trickles bytes cannot extend it: after 1500 ms
  // the next poll waits at most 500.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  char buffer[4096];
  while (data.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::unexpected("timed out");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::unexpected("timed out");
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before its line feed; the partial line is dropped.
    if (n <= 0) return std::unexpected("connection closed");
    data.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so the cap counts the line feed and applies even when the line is
    // complete.
    if (data.size() > kMaxMessage) return std::unexpected("message too long");
  }
  return data.substr(0, data.find('\n'));
}

// On false, errno still holds the reason from send, which forward_to_instance reports.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view name) {
  std::filesystem::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls back to /tmp, where the user id keeps users apart:
  // name "app" and user 1000 give /tmp/app-1000.
  if (runtime && runtime[0] == '/') {
    base = std::filesystem::path(runtime) / std::string(name);
  } else {
    base = std::filesystem::path("/tmp") / fmt::format("{}-{}", name, ::geteuid());
  }
  // An existing directory is accepted here because the checks below judge it the same way as a new
  // one.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text(fmt::format("cannot create {}", base.string())));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the directory test.
  if (::lstat(base.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect"));
  // No group or other bits may be set: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("{} is not a private directory of this user", base.string()));
  }
  return base;
}

// The kernel supplies this user id, so it does not depend on anything the peer sends.
std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errno_text("SO_PEERCRED"));
  }
  return cred.uid;
}

std::expected<void, std::string> forward_to_instance(const std::filesystem::path& socket,
                                                     const SecondStart& start, uid_t expected_uid) {
  auto addr = socket_address(socket);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  // Closes fd on each exit after the socket exists. Callers build the error text as its argument,
  // so errno is read before close can change it.
  auto done = [fd](std::expected<void, std::string> r) {
    ::close(fd);
    return r;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return done(std::unexpected(errno_text("connect")));
  }
  auto uid = peer_uid(fd);
  if (!uid) return done(std::unexpected(uid.error()));
  if (*uid != expected_uid) {
    return done(std::unexpected(fmt::format("the instance socket belongs to user {}", *uid)));
  }
  nlohmann::json message{{"args", start.args}, {"cwd", start.cwd}};
  // Arguments need not be valid UTF-8, on which dump would throw by default; bad bytes are
  // replaced instead. JSON escapes line feeds inside strings, so the one added here is the only
  // one and ends the message.
  if (!write_all(fd,
                 message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
    return done(std::unexpected(errno_text("send")));
  }
  auto reply = read_line(fd);
  if (!reply) return done(std::unexpected(reply.error()));
  if (*reply != "ok") return done(std::unexpected(fmt::format("unexpected reply {}", *reply)));
  return done({});
}

namespace {

// The listening side: the lock held and the socket served until it is gone.
class SocketInstance final : public SingleInstance {
 public:
  // Takes over both descriptors; the lock lasts until lock_fd is closed.
  SocketInstance(int lock_fd, int listen_fd, std::filesystem::path socket, uid_t expected_uid)
      : lock_fd_(lock_fd),
        listen_fd_(listen_fd),
        stop_fd_(::eventfd(0, EFD_CLOEXEC)),
        socket_path_(std::move(socket)),
        expected_uid_(expected_uid) {}

  // The order matters. The thread must end before the descriptors it polls are closed, and the
  // socket file must go before the lock: once the lock is free, a new instance may bind the same
  // path, and a late unlink would remove its socket.
  ~SocketInstance() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
      thread_.join();
    }
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    ::close(stop_fd_);
    ::close(lock_fd_);
  }

  SocketInstance(const SocketInstance&) = delete;
  SocketInstance& operator=(const SocketInstance&) = delete;

  // Call at most once, since assigning over a running std::thread terminates the program. The
  // handler runs on this thread, so it must not destroy the instance, whose destructor joins the
  // thread. Starts that connect before this call wait in the listen queue.
  void serve(Handler handler) override {
    handler_ = std::move(handler);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The stop event is looked at first, so pending connections do not delay shutdown.
        if (ready < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Peers are served one at a time; a silent one holds up the rest for as long as read_line
        // waits.
        serve_one(fd);
        ::close(fd);
      }
    });
  }

  int refused_peers() const override { return refused_.load(); }

 private:
  void serve_one(int fd) {
    auto uid = peer_uid(fd);
    if (!uid || *uid != expected_uid_) {
      refused_.fetch_add(1);
      PX_WARN(kSingleInstanceLog, "Refused a second start from another user");
      return;
    }
    auto line = read_line(fd);
    if (!line) return;
    // With exceptions off, bad JSON yields a discarded value, which fails the object test below.
    auto message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return;
    SecondStart start;
    for (const auto& arg : message["args"]) {
      // Entries that are not strings are skipped: ["a", 1, "b"] arrives as a and b.
      if (arg.is_string()) start.args.push_back(arg.get<std::string>());
    }
    if (message.contains("cwd") && message["cwd"].is_string()) start.cwd = message["cwd"];
    // Answered before the handler runs, so the sender does not wait for it; "ok" means received,
    // not handled. The handler runs even if this reply fails.
    write_all(fd, "ok\n");
    if (handler_) handler_(std::move(start));
  }

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  uid_t expected_uid_;
  Handler handler_;
  // Atomic because the serving thread counts while refused_peers() may read from another.
  std::atomic<int> refused_{0};
  std::thread thread_;
};

}  // namespace

std::expected<SingleInstance::Acquired, std::string> acquire_single_instance_in(
    const std::filesystem::path& dir, const SecondStart& self, uid_t expected_uid) {
  std::filesystem::path lock_path = dir / "instance.lock";
  std::filesystem::path socket_path = dir / "instance.sock";
  // The lock file is left in place on exit; the flock on it counts, not its existence, and the
  // kernel drops that when the process dies.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("cannot open the instance lock"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("flock"));
    // Another instance holds the lock; its socket may not listen yet.
    std::string last;
    // Covers the gap between the other process taking the lock and listening: 50 tries with 100 ms
    // pauses give it about 5 s when connects fail at once, longer when replies time out.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto sent = forward_to_instance(socket_path, self, expected_uid);
      if (sent) return SingleInstance::Forwarded{};
      last = sent.error();
      ::usleep(100'000);
    }
    return std::unexpected(fmt::format("the running instance did not answer: {}", last));
  }
  // The lock is ours: any socket left is stale.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return std::unexpected(addr.error());
  }
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
    std::string error = errno_text("cannot listen on the instance socket");
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(error);
  }
  // From here the SocketInstance closes both descriptors.
  return std::make_unique<SocketInstance>(lock_fd, listen_fd, socket_path, expected_uid);
}

// Uses the caller's own effective user as the expected peer, matching the directory's owner check.
std::expected<SingleInstance::Acquired, std::string> acquire_single_instance(
    std::string_view name, const SecondStart& self) {
  auto dir = private_runtime_dir(name);
  if (!dir) return std::unexpected(dir.error());
  return acquire_single_instance_in(*dir, self, ::geteuid());
}

}  // namespace pexora::platform
