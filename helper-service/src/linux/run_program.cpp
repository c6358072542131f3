/*
 * Starts programs with their output on pipes and, in run_program, collects that output until both
 * pipes close or the time is up. spawn_with_pipes leaves its caller with the two reading ends and
 * a child to wait for. run_program does both: it drains the pipes, closes them, kills a child that
 * is late and reaps it.
 */
#include "linux/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "linux/files.h"

extern char** environ;

namespace pexora::helper::linux_os {

std::expected<SpawnedChild, SpawnFailure> spawn_with_pipes(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           SpawnOptions options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a copied writing end
  // would hold back the end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{errno, false});
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(SpawnFailure{error, false});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.null_stdin) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 lose close-on-exec, so the child keeps just its standard descriptors.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, so words must not change from here until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  // This cleanup runs whether or not the start worked. The parent must also give up its writing
  // ends, or reading would not reach end of file when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error number, so errno is not consulted here.
    return std::unexpected(SpawnFailure{spawned, true});
  }
  return SpawnedChild{pid, out[0], err[0]};
}

std::expected<ProgramResult, std::string> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit) {
  auto child = spawn_with_pipes(program, args, SpawnOptions{.null_stdin = true});
  if (!child) {
    const std::string why = errno_text(child.error().error);
    return std::unexpected(child.error().at_spawn ? program.string() + ": " + why : why);
  }
  const pid_t pid = child->pid;

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  bool timed_out = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Parts of a millisecond are cut off, so with 0.4 ms left the time is up. When poll itself
    // times out it returns 0, no descriptor is read, and the next round ends here.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can be drained alone.
        fds[i].fd = -1;
        continue;
      }
      // Past 1 MiB the output is still read but dropped, because a child facing a full pipe would
      // block. The size is checked before adding, so a text can reach 1048575 + 4096 bytes.
      if (texts[i]->size() < (1u << 20)) texts[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child, which would otherwise stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::unexpected(program.string() + " did not end in time");
  // A child ended by a signal has no exit code, and the result keeps its -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace pexora::helper::linux_os
