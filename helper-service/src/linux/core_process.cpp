// The core as a child of the service on Linux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "linux/files.h"
#include "os/system.h"

extern char** environ;

namespace pexora::helper::os {
namespace {

using Clock = std::chrono::steady_clock;

class FdPipe final : public OutputPipe {
 public:
  explicit FdPipe(int fd) : fd_(fd) {}
  ~FdPipe() override { ::close(fd_); }
  std::size_t read(char* buffer, std::size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

 private:
  int fd_;
};

class Child final : public CoreProcess {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() override {
    // No child outlives its handle unreaped.
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  bool ended() override { return reaped_ || reap(WNOHANG); }
  void terminate(std::chrono::milliseconds grace) override {
    if (ended()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
      if (reap(WNOHANG)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    reap(0);
  }

 private:
  bool reap(int flags) {
    while (true) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, flags);
      if (got < 0 && errno == EINTR) continue;
      // ECHILD: nothing left to wait for.
      if (got == pid_ || got < 0) reaped_ = true;
      return reaped_;
    }
  }

  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

std::expected<StartedCore, std::string> spawn_core(const CoreLaunch& launch) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(linux_os::errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(linux_os::errno_text(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service takes its stop signals in through a mask and handlers; the
  // core starts with neither, so that SIGTERM reaches it. Its own process
  // group keeps a terminal's signals away from it: the service ends it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> words;
  words.push_back(launch.program.string());
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(linux_os::errno_text(spawned));
  }
  StartedCore started;
  started.process = std::make_unique<Child>(pid);
  started.out = std::make_unique<FdPipe>(out[0]);
  started.err = std::make_unique<FdPipe>(err[0]);
  return started;
}

}  // namespace pexora::helper::os
