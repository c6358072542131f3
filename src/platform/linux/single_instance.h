// One running instance per user: the first start holds a lock file and
// listens on a Unix socket in a 0700 runtime directory; a later start hands
// its arguments over that socket and ends. Both sides check with SO_PEERCRED
// that the other end runs as the same user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace pexora::platform {

// $XDG_RUNTIME_DIR/<name> (else /tmp/<name>-<uid>), created 0700; refused when
// it exists with another owner, other permissions or as a symbolic link.
std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view name);

// The user id of the process at the other end of a connected Unix socket.
std::expected<uid_t, std::string> peer_uid(int fd);

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondStart)>;

  // The start handed its arguments to the running instance.
  struct Forwarded {};

  // Becomes the primary instance (listening from now on) or forwards.
  // expected_uid is the user a peer must run as (tests pass another).
  static std::expected<std::variant<std::unique_ptr<SingleInstance>, Forwarded>, std::string>
  acquire(const std::filesystem::path& dir, const SecondStart& self, uid_t expected_uid);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Serves second starts on a thread of its own; the handler runs there.
  void serve(Handler handler);
  // Connections refused so far because the peer was another user.
  int refused_peers() const { return refused_.load(); }

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket, uid_t expected_uid);
  void serve_one(int fd);

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  uid_t expected_uid_;
  Handler handler_;
  std::atomic<int> refused_{0};
  std::thread thread_;
};

// Sends a second start's arguments to the instance listening at socket;
// succeeds once the instance acknowledged them.
std::expected<void, std::string> forward_to_instance(const std::filesystem::path& socket,
                                                     const SecondStart& start, uid_t expected_uid);

}  // namespace pexora::platform
