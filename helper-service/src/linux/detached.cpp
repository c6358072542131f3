/*
 * Starts a service process that outlives its starter, and stops one through its pid file. spawn
 * learns the new process's id, and whether its exec failed, from a pipe; start_detached_service
 * then polls until the pid file names that same process and it runs the expected executable.
 * Stopping reads the same file, sends SIGTERM and polls until the process is gone. This code only
 * reads the pid file, so a start succeeds only after the file has been written elsewhere.
 */
#include "linux/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "linux/files.h"
#include "linux/proc.h"

extern char** environ;

namespace pexora::helper::linux_os {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<ProcessId> recorded(const Paths& paths) {
  auto text = read_small_file(paths.pid_file);
  if (!text) return std::nullopt;
  return parse_pid_file(*text);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // A comparison that fails, for instance because a path is missing, counts as different files.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // End of input before size bytes is a failure. spawn relies on this: a successful exec closes
    // the pipe with no errno written, so its second read returns false.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Forks twice so that the service belongs to no one who asked; the
// grandchild reports its id, and an exec failure's errno, on a pipe that
// closes at the exec. After the forks only system calls are made.
std::expected<pid_t, std::string> spawn(const Paths& paths, const std::filesystem::path& helper) {
  std::string program = helper.string();
  std::string verb = "run";
  char* argv[] = {program.data(), verb.data(), nullptr};
  const std::string state_dir = paths.state_dir.string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  // What the caller printed so far goes out now: a child holding a copy of
  // the buffer would print it a second time if anything made it flush.
  std::fflush(nullptr);
  const pid_t first = ::fork();
  if (first < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errno_text(error));
  }
  if (first == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t second = ::fork();
    // The middle process exits at once, which orphans the grandchild; not being the session
    // leader, the grandchild cannot gain a controlling terminal by opening one.
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // The id is written before the steps that report an errno, so the reader tells the two values
    // apart by their order.
    const pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // When one of descriptors 0 to 2 was closed, open may have returned that number, and closing
      // it would undo the redirection.
      if (null > 2) ::close(null);
    }
    // A failed chdir skips the exec, and its errno goes back to the parent the same way.
    if (::chdir(state_dir.c_str()) == 0) ::execve(argv[0], argv, environ);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  // Only the middle process is the caller's child, so it is the one to reap.
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t service = -1;
  int exec_error = 0;
  const bool have_pid = read_exact(report[0], &service, sizeof service);
  const bool failed = have_pid && read_exact(report[0], &exec_error, sizeof exec_error);
  ::close(report[0]);
  if (!have_pid) return std::unexpected("the service's process could not be made");
  if (failed) return std::unexpected(program + ": " + errno_text(exec_error));
  return service;
}

}  // namespace

std::expected<void, std::string> start_detached_service(const Paths& paths,
                                                        const std::filesystem::path& helper) {
  if (auto made = make_dirs(paths.state_dir, 0700); !made) return made;
  auto pid = spawn(paths, helper);
  if (!pid) return std::unexpected(pid.error());
  const auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    // A pid file left by an earlier service names another process, so the wait goes on until the
    // new one is recorded.
    if (auto id = recorded(paths); id && id->pid == *pid && is_alive(*id)) {
      auto exe = process_executable(id->pid);
      if (exe && same_file(*exe, helper)) return {};
    }
    if (!live_start_time(*pid))
      return std::unexpected("the service ended during its start (see " + paths.log_file.string() +
                             ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("the service did not start within " + std::to_string(kStartLimit.count()) +
                         " s");
}

std::expected<void, std::string> stop_running_service(const Paths& paths) {
  auto id = recorded(paths);
  // No readable record or a process already gone counts as stopped, so stopping twice succeeds.
  if (!id || !is_alive(*id)) return {};
  if (::kill(id->pid, SIGTERM) != 0) return std::unexpected(errno_text(errno));
  const auto deadline = Clock::now() + kStopLimit;
  while (Clock::now() < deadline) {
    if (!is_alive(*id)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("the service did not stop within " + std::to_string(kStopLimit.count()) +
                         " s");
}

}  // namespace pexora::helper::linux_os
