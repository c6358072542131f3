// SIGINT and SIGTERM blocked in every thread but the watcher's, which waits on
// an eventfd that the handler writes.
#include "platform/termination_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

namespace pexora::platform {
namespace {

// Written by the signal handler: constant-initialised, lock-free.
std::atomic<int> g_signal_count{0};
std::atomic<int> g_last_signal{0};
int g_wake_fd = -1;

sigset_t signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string_view received_name() {
  return g_last_signal.load() == SIGINT ? "SIGINT" : "SIGTERM";
}

// Async-signal-safe: an atomic, a write and _exit only.
void on_signal(int sig) {
  if (g_signal_count.fetch_add(1) > 0) ::_exit(128 + sig);
  g_last_signal.store(sig);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(g_wake_fd, &one, sizeof one);
}

class SignalWatch final : public TerminationWatch {
 public:
  explicit SignalWatch(std::function<void(std::string_view)> on_request)
      : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_([this, on_request = std::move(on_request)] {
          // The one thread that takes the signals in.
          sigset_t set = signal_set();
          pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
          pollfd fds[2] = {{g_wake_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
          for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0 || g_signal_count.load() > 0) {
              on_request(received_name());
              return;
            }
          }
        }) {}

  // From here on the program is exiting: a signal ends it at once.
  ~SignalWatch() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    g_signal_count.fetch_add(1);
    sigset_t set = signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int stop_fd_;
  std::thread thread_;
};

}  // namespace

void block_termination_signals() {
  g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t set = signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<TerminationWatch> watch_termination_signals(
    std::function<void(std::string_view name)> on_request) {
  return std::make_unique<SignalWatch>(std::move(on_request));
}

}  // namespace pexora::platform
