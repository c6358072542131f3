// The desktop's file manager and browser through xdg-open. The path is one
// argv element and no shell is involved, so no character of it is ever
// interpreted.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/xdg_opener.h"

extern char** environ;

namespace pexora::platform {
namespace {

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    // The child starts with the default signal set up, whatever this
    // process blocks or ignores.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// The child's wait status, delivered by the thread that reaps it.
struct Reaped {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<int> status;  // none: still running, or reaped by someone else
  bool finished = false;
};

std::expected<void, std::string> outcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected("xdg-open was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> XdgOpener::open_path(const std::filesystem::path& path) {
  std::string program = "xdg-open";
  std::string target = path.native();
  char* argv[] = {program.data(), target.data(), nullptr};
  SpawnAttributes attributes;
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv, environ);
  if (rc != 0) return std::unexpected(std::system_category().message(rc));

  // The reaper outlives this call when the viewer is still busy at the bound.
  auto reaped = std::make_shared<Reaped>();
  try {
    std::thread([pid, reaped] {
      int status = 0;
      pid_t r = 0;
      while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(reaped->mutex);
      if (r == pid) reaped->status = status;
      reaped->finished = true;
      reaped->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: only what has already ended can be told.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return outcome(status);
    return {};
  }
  std::unique_lock lock(reaped->mutex);
  if (!reaped->done.wait_for(lock, report_wait_, [&] { return reaped->finished; })) return {};
  // Reaped elsewhere (SIGCHLD ignored): the status is gone, nothing was reported.
  if (!reaped->status) return {};
  return outcome(*reaped->status);
}

Opener& system_opener() {
  static XdgOpener platform_opener;
  return platform_opener;
}

}  // namespace pexora::platform
