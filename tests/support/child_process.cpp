/*
 * Starts a program with posix_spawn, feeds it input, collects its output and reaps it within a
 * time limit. The constructor sets up redirections, arguments and environment; if a stream is
 * captured, a reader thread appends what arrives to it under mutex_ and notifies output_, on which
 * the line and text waits sleep. wait() stores the exit status in status_ once, and from then on
 * no signal is sent, as the pid may belong to another process. run_to_end strings these steps
 * together for a program that ends by itself.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pexora::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using Output = ChildOptions::Output;

// The test's environment without the dropped variables and those the child
// gets its own value of, then those.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool keep = true;
    for (const std::string& prefix : options.env_drop_prefixes)
      keep = keep && !name.starts_with(prefix);
    // An inherited entry is left out when the child gets its own value, so no name appears twice.
    // The values in options.env are added afterwards without the prefix check, so they survive
    // even under a dropped prefix.
    for (const auto& [key, value] : options.env) keep = keep && name != key;
    if (keep) out.emplace_back(text);
  }
  for (const auto& [key, value] : options.env) out.push_back(key + "=" + value);
  return out;
}

// A descriptor of a memory file holding text, read from its start.
int input_file(const std::string& text) {
  // A memory file takes the whole text before the child runs, where a pipe would block once full.
  // The child's duplicate shares the file offset, so it must be back at 0 before the descriptor is
  // handed on.
  const int fd = ::memfd_create("child-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rounds up, so 0.4 ms left becomes 1 and poll does not spin on 0. A deadline already past gives
// 0, because poll takes a negative time as no limit.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) : stop_signal_(options.stop_signal) {
  if (options.argv.empty()) {
    ADD_FAILURE() << "a child process needs a program";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> close_after;

  const int input = options.input ? input_file(*options.input) : -1;
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    close_after.push_back(input);
  } else {
    EXPECT_FALSE(options.input) << "cannot hold the child's input: " << std::strerror(errno);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  const auto direct = [&](Output output, int target, Stream& stream) {
    if (output == Output::Capture) {
      int pipe[2];
      // Close-on-exec keeps both ends out of the new program; the copy made by dup2 onto the
      // target lacks the flag and stays open.
      if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
      }
      posix_spawn_file_actions_adddup2(&actions, pipe[1], target);
      close_after.push_back(pipe[1]);
      stream.fd = pipe[0];
      stream.ended = false;
    } else if (output == Output::Discard) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    } else if (output == Output::IntoStdout) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
    }
  };
  // File actions run in the order they were added, so stdout is directed first and a stderr sent
  // IntoStdout follows it to its final place. Stdout cannot follow itself and is inherited then.
  direct(options.out == Output::IntoStdout ? Output::Inherit : options.out, STDOUT_FILENO, out_);
  direct(options.err, STDERR_FILENO, err_);

  // A test thread may block signals; the child starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // These pointers reach into options.argv, and those of envp into env_text, so neither may change
  // before the spawn.
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const bool search = options.argv[0].find('/') == std::string::npos;
  const int rc =
      search ? ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data())
             : ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reader would never see the end of a pipe.
  for (const int fd : close_after) ::close(fd);
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified. The error is in rc, not in errno.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << options.argv[0] << ": " << std::strerror(rc);
  } else {
    // Without a pidfd (an old kernel, a sandbox) wait() looks again and again.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  if (out_.fd >= 0 || err_.fd >= 0) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
    } else {
      reader_ = std::thread([this] { read_output(); });
    }
  }
}

ChildProcess::~ChildProcess() {
  if (started() && !status_) {
    ::kill(pid_, stop_signal_);
    // A child that outlasts the limit is killed and then reaped with a blocking wait, so it leaves
    // no zombie.
    if (!wait(kChildHangLimit)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) {
    // The child is gone; only a grandchild could still hold the pipes.
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    reader_.join();
  }
  // Closed only after the join, since the reader polls these descriptors until it returns.
  for (const int fd : {out_.fd, err_.fd, wake_[0], wake_[1], pidfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::read_output() {
  while (true) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    Stream* streams[2] = {nullptr, nullptr};
    for (Stream* stream : {&out_, &err_}) {
      if (stream->fd >= 0 && !stream->ended) {
        streams[count] = stream;
        fds[count++] = pollfd{stream->fd, POLLIN, 0};
      }
    }
    if (count == 0) return;
    // The wake pipe takes the slot after the open streams, so fds[i] and streams[i] match for i
    // below count. With stderr alone captured, slot 0 is stderr and slot 1 the wake pipe.
    fds[count] = pollfd{wake_[0], POLLIN, 0};
    if (::poll(fds.data(), count + 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[count].revents != 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      // A closed pipe reads as 0 bytes; that and a read error both end the stream, so waiters stop
      // instead of using up their limit.
      if (n <= 0) {
        streams[i]->ended = true;
      } else {
        streams[i]->text.append(buffer, static_cast<std::size_t>(n));
      }
      output_.notify_all();
    }
  }
}

std::string ChildProcess::text_of(const Stream& stream) const {
  std::unique_lock lock(mutex_);
  // Once the child is reaped its output is whole when the pipe has ended.
  if (status_) output_.wait_for(lock, kChildHangLimit, [&] { return stream.ended; });
  return stream.text;
}

std::string ChildProcess::out() const {
  return text_of(out_);
}

std::string ChildProcess::err() const {
  return text_of(err_);
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view prefix,
                                                       std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  std::unique_lock lock(mutex_);
  output_.wait_for(lock, limit, [&] {
    const std::string& text = out_.text;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      // A line counts only once its newline is there: with the prefix "port ", the text "port 80"
      // keeps waiting, while "port 8080\n" gives "8080". Each wake-up scans from the start, so
      // lines printed before the call are found too.
      if (end == std::string::npos) break;
      const std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.starts_with(prefix)) {
        found = std::string(line.substr(prefix.size()));
        return true;
      }
      start = end + 1;
    }
    return out_.ended;
  });
  return found;
}

bool ChildProcess::wait_for_out(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The wait also ends when the stream does, so the text is looked for again, still under the
  // lock.
  return output_.wait_for(lock, limit, [&] {
    return out_.text.find(text) != std::string::npos || out_.ended;
  }) && out_.text.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_ || !started()) return status_;
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    // Tried before the deadline is checked, so even a limit of 0 reaps a child that has already
    // ended.
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      status_ = status;
      return status_;
    }
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid_ << ": " << std::strerror(errno);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (pidfd_ >= 0) {
      // A pidfd turns readable when the process ends. The result of the poll is not needed, as the
      // loop asks waitpid again.
      pollfd end{pidfd_, POLLIN, 0};
      ::poll(&end, 1, milliseconds_until(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (started() && !status_) ::kill(pid_, signal);
  return wait(limit);
}

Finished run_to_end(ChildOptions options, std::chrono::milliseconds limit) {
  options.out = ChildOptions::Output::Capture;
  options.err = ChildOptions::Output::Capture;
  const auto started = Clock::now();
  ChildProcess child(std::move(options));
  Finished result;
  result.status = child.wait(limit);
  // The status from this stop is not kept: an empty result.status tells the caller that the limit
  // ran out. Reaping the child here also lets out() and err() below wait for the complete output.
  if (!result.status) child.stop(SIGKILL);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (result.status && WIFEXITED(*result.status)) result.exit_code = WEXITSTATUS(*result.status);
  result.out = child.out();
  result.err = child.err();
  return result;
}

int wait_for_port_line(ChildProcess& child, std::string_view prefix) {
  const auto rest = child.wait_for_line(prefix);
  if (!rest) {
    ADD_FAILURE() << "no line \"" << prefix << "...\"; the output was:\n" << child.out();
    return 0;
  }
  // Reads the leading digits and ignores what follows; a rest without a number gives 0, the same
  // as a missing line.
  return std::atoi(rest->c_str());
}

}  // namespace pexora::test_support
