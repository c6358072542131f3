// The core as a child of the service on Linux.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "linux/files.h"
#include "linux/run_program.h"
#include "os/system.h"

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
  // The service takes its stop signals in through a mask and handlers; the
  // core starts with neither, so that SIGTERM reaches it. Its own process
  // group keeps a terminal's signals away from it: the service ends it.
  auto child = linux_os::spawn_with_pipes(launch.program, launch.args,
                                          linux_os::SpawnOptions{.own_process_group = true});
  if (!child) return std::unexpected(linux_os::errno_text(child.error().error));
  StartedCore started;
  started.process = std::make_unique<Child>(child->pid);
  started.out = std::make_unique<FdPipe>(child->out);
  started.err = std::make_unique<FdPipe>(child->err);
  return started;
}

}  // namespace pexora::helper::os
