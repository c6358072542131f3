// The desktop's file manager through xdg-open. The path is one argv element
// and no shell is involved, so no character of it is ever interpreted.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "platform/opener.h"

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

class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    std::string program = "xdg-open";
    std::string target = path.native();
    char* argv[] = {program.data(), target.data(), nullptr};
    SpawnAttributes attributes;
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv, environ);
    if (rc != 0) return std::unexpected(std::system_category().message(rc));
    // Only reaped, never waited for: the viewer may stay as long as it likes.
    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: reap it now if it is already gone. The viewer
      // has started either way, which is all the caller asked for.
      int status = 0;
      (void)::waitpid(pid, &status, WNOHANG);
    }
    return {};
  }
};

std::atomic<Opener*> g_override{nullptr};

}  // namespace

Opener& system_opener() {
  static XdgOpener platform_opener;
  Opener* o = g_override.load(std::memory_order_acquire);
  return o != nullptr ? *o : platform_opener;
}

void set_opener_for_testing(Opener* opener) {
  g_override.store(opener, std::memory_order_release);
}

}  // namespace pexora::platform
