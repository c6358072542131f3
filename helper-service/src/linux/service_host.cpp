// Running as the service on Linux: the dispatcher serves in the foreground
// (systemd's unit runs the same), SIGTERM and SIGINT are the stop control,
// and the pid file tells the tools that the service runs.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "linux/files.h"
#include "linux/install_record.h"
#include "linux/paths.h"
#include "linux/proc.h"
#include "linux/run_context.h"
#include "linux/socket_dir.h"
#include "os/system.h"

namespace pexora::helper::linux_os {

// Allocated once and never freed, so the reference stays good even while static objects are
// destroyed at exit. learn_user fills it before service_main starts.
RunContext& run_context() {
  static RunContext* const context = new RunContext;
  return *context;
}

}  // namespace pexora::helper::linux_os

namespace pexora::helper::os {
namespace {

using linux_os::service_paths;

// The signal handler only writes the signal's number here; a thread of
// ours reads it and calls the control handler.
std::atomic<int> signal_write_fd{-1};

// Runs in signal context, where locks and allocation are forbidden, so it only loads an atomic and
// calls write. A descriptor of -1 means nobody is listening and the signal is dropped. errno is
// put back because the interrupted code may be about to read it.
void on_signal(int signal) {
  const int saved = errno;
  const int fd = signal_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// A joinable thread is the mark that a handler is registered; there is no separate flag.
struct ControlWatcher {
  int read_fd = -1;
  int write_fd = -1;
  std::thread thread;
};

ControlWatcher& watcher() {
  static ControlWatcher* const w = new ControlWatcher;
  return *w;
}

// Runs on an ordinary thread, so the handler may lock or allocate. Byte 15 (SIGTERM) or 2 (SIGINT)
// becomes Control::Stop; byte 0, which is no signal's number, ends the loop, as does a closed pipe
// or a read error.
void watch_controls(int fd, std::function<bool(Control)> handler) {
  while (true) {
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    if (byte == SIGTERM || byte == SIGINT) handler(Control::Stop);
  }
}

// Undoes register_control_handler and does nothing if none was registered. The order matters:
// signals go back to their default action and the descriptor is withdrawn before the pipe is
// closed, so that on_signal finds no stale number. The pipe ends are closed only after the join,
// as the thread still reads from one.
void end_watcher() {
  ControlWatcher& w = watcher();
  if (!w.thread.joinable()) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGINT, &dfl, nullptr);
  signal_write_fd.store(-1);
  const unsigned char end = 0;
  while (::write(w.write_fd, &end, 1) < 0 && errno == EINTR) {
  }
  w.thread.join();
  ::close(w.read_fd);
  ::close(w.write_fd);
  w.read_fd = w.write_fd = -1;
}

// Who the socket serves besides root, from the install record.
void learn_user() {
  linux_os::RunContext& context = linux_os::run_context();
  auto record = linux_os::read_record(service_paths().record);
  if (!record) {
    // Not fatal: the service starts all the same, with the reason kept in the context and user and
    // group left as they were.
    context.access_error = ENOENT;
    return;
  }
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  const int error = ::getpwuid_r(record->user, &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || !found) {
    // getpwuid_r returns 0 with a null result when the user does not exist, so ENOENT is put in
    // for that case.
    context.access_error = error ? error : ENOENT;
    return;
  }
  context.user = record->user;
  context.group = found->pw_gid;
}

// Gives only what the pid file claims. The process may be long gone, so callers compare the pid or
// ask is_alive; a missing file gives none.
std::optional<linux_os::ProcessId> recorded_service() {
  auto text = linux_os::read_small_file(service_paths().pid_file);
  if (!text) return std::nullopt;
  return linux_os::parse_pid_file(*text);
}

}  // namespace

// Prepares everything service_main relies on, then blocks in it until the service ends. learn_user
// has to come before prepare_socket_dir, which needs the group it finds.
std::expected<void, std::string> run_service_dispatcher(std::string_view,
                                                        const std::function<void()>& service_main) {
  const linux_os::Paths& paths = service_paths();
  if (::geteuid() != 0)
    return std::unexpected("the service must run as root: it creates " + paths.socket_dir.string());
  if (auto made = linux_os::make_dirs(paths.log_file.parent_path(), 0755); !made)
    return std::unexpected(made.error());
  if (auto made = linux_os::make_dirs(paths.state_dir, 0700); !made)
    return std::unexpected(made.error());
  // The core runs in the service's directory and reads relative paths
  // against it, as the service checks them.
  if (::chmod(paths.state_dir.c_str(), 0700) != 0 || ::chdir(paths.state_dir.c_str()) != 0)
    return std::unexpected(paths.state_dir.string() + ": " + linux_os::errno_text(errno));
  learn_user();
  if (auto prepared = linux_os::prepare_socket_dir(paths.socket_dir, linux_os::run_context().group);
      !prepared)
    return std::unexpected(prepared.error());
  // Two services would take the socket from each other.
  if (auto other = recorded_service();
      other && other->pid != ::getpid() && linux_os::is_alive(*other)) {
    // A live pid alone proves little, since the system may have given the number of a dead service
    // to another program. The start is refused only when that process runs the same executable as
    // this one.
    auto self = current_executable();
    auto exe = linux_os::process_executable(other->pid);
    if (self && exe && *exe == *self)
      return std::unexpected("the service already runs (pid " + std::to_string(other->pid) + ")");
  }
  service_main();
  // After this no control can reach the handler, and whatever it captured may go.
  end_watcher();
  return {};
}

// Takes one handler at a time; a new one is accepted once end_watcher has joined the old thread.
std::expected<void, std::string> register_control_handler(std::string_view,
                                                          std::function<bool(Control)> handler) {
  ControlWatcher& w = watcher();
  if (w.thread.joinable()) return std::unexpected("a control handler is registered already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(linux_os::errno_text(errno));
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // If the thread cannot be started, the watcher is still unset and both pipe ends are closed, so
  // a later call can try again.
  try {
    w.thread = std::thread(watch_controls, fds[0], std::move(handler));
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(e.what());
  }
  w.read_fd = fds[0];
  w.write_fd = fds[1];
  // Stored before the signal actions are set, or a signal arriving in between would find -1 and be
  // lost.
  signal_write_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  // System calls that a signal interrupts are resumed where the system allows it, so other threads
  // need not notice the stop signal.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0)
    return std::unexpected(linux_os::errno_text(errno));
  // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  return {};
}

std::expected<void, std::string> report_status(ReportedState state) {
  const linux_os::Paths& paths = service_paths();
  switch (state) {
    case ReportedState::Running:
      // Replaced as a whole, so a reader never meets a half-written pid.
      return linux_os::write_file_atomic(paths.pid_file,
                                         linux_os::pid_file_text(linux_os::self_id()), 0644);
    case ReportedState::Stopped: {
      // The file is removed only if it names this process; another service's record stays.
      auto recorded = recorded_service();
      if (recorded && recorded->pid == ::getpid()) ::unlink(paths.pid_file.c_str());
      return {};
    }
    // The pid file can only say running or not, so pending states leave no trace.
    case ReportedState::StartPending:
    case ReportedState::StopPending:
      return {};
  }
  return {};
}

}  // namespace pexora::helper::os
