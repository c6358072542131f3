// The core as a child of the service on Linux. It dies with the service: it
// is forked with a parent-death signal by a thread that lives as long as
// the service (the signal follows the thread that forked, and the thread
// that serves a START ends after its reply), and its id is recorded beside
// the pid file so that a service that was killed before it could end its
// core has the next one end it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "linux/files.h"
#include "linux/paths.h"
#include "linux/proc.h"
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

const std::filesystem::path& core_record() {
  return linux_os::service_paths().core_record;
}

std::optional<linux_os::ProcessId> recorded_core() {
  auto text = linux_os::read_small_file(core_record());
  if (!text) return std::nullopt;
  return linux_os::parse_pid_file(*text);
}

// Sends SIGTERM, then SIGKILL once grace has passed, and waits (bounded)
// until the process is gone; for a core that is not the service's child.
void end_process(const linux_os::ProcessId& id, std::chrono::milliseconds grace) {
  if (::kill(id.pid, SIGTERM) != 0) return;
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (!linux_os::is_alive(id)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(id.pid, SIGKILL);
  const auto killed = Clock::now() + std::chrono::seconds(2);
  while (linux_os::is_alive(id) && Clock::now() < killed)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class Child final : public CoreProcess {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    // Without the record only the parent-death signal ends a core that
    // outlives a killed service.
    const linux_os::ProcessId id{pid, linux_os::live_start_time(pid).value_or(0)};
    (void)linux_os::write_file_atomic(core_record(), linux_os::pid_file_text(id), 0600);
  }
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
      if (got == pid_ || got < 0) {
        reaped_ = true;
        if (auto recorded = recorded_core(); recorded && recorded->pid == pid_)
          ::unlink(core_record().c_str());
      }
      return reaped_;
    }
  }

  pid_t pid_;
  bool reaped_ = false;
};

struct Forked {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int error = 0;  // errno of a failed start
};

// Makes fd the child's descriptor target, inheritable.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Forks and runs the core. The child makes system calls only: it resets
// every signal (the service's handlers and mask are its own), takes the
// parent-death signal, leaves the service's process group (a terminal's
// signals are not for it: the service ends it) and runs the program; the
// exec's failure comes back on a pipe that closes at the exec.
Forked fork_core(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Forked result;
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    result.error = errno;
    for (const int fd : {out[0], out[1], err[0], err[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
    return result;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The service ended before the signal was set.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int error = 0;
    if (place(out[1], STDOUT_FILENO) && place(err[1], STDERR_FILENO)) {
      ::execve(argv[0], argv.data(), environ);
    }
    error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(report[0]);
    result.error = fork_error;
    return result;
  }
  int exec_error = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    ::close(out[0]);
    ::close(err[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.error = exec_error;
    return result;
  }
  result.pid = pid;
  result.out = out[0];
  result.err = err[0];
  return result;
}

// The one thread that forks every core, for the service's whole life.
class Spawner {
 public:
  Spawner() : thread_([this] { serve(); }) { thread_.detach(); }

  Forked fork(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::packaged_task<Forked()> job([&] { return fork_core(program, args); });
    std::future<Forked> done = job.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  [[noreturn]] void serve() {
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      std::packaged_task<Forked()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Forked()>> jobs_;
  std::thread thread_;
};

std::expected<Spawner*, std::string> spawner() {
  try {
    // Never freed: its thread runs until the process ends.
    static Spawner* const s = new Spawner;
    return s;
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<StartedCore, std::string> spawn_core(const CoreLaunch& launch) {
  auto forker = spawner();
  if (!forker) return std::unexpected(forker.error());
  const Forked child = (*forker)->fork(launch.program, launch.args);
  if (child.pid < 0) return std::unexpected(linux_os::errno_text(child.error));
  StartedCore started;
  started.process = std::make_unique<Child>(child.pid);
  started.out = std::make_unique<FdPipe>(child.out);
  started.err = std::make_unique<FdPipe>(child.err);
  return started;
}

std::optional<std::uint32_t> end_core_left_behind(std::chrono::milliseconds grace) {
  auto id = recorded_core();
  std::optional<std::uint32_t> ended;
  if (id && linux_os::is_alive(*id)) {
    end_process(*id, grace);
    ended = static_cast<std::uint32_t>(id->pid);
  }
  ::unlink(core_record().c_str());
  return ended;
}

}  // namespace pexora::helper::os
