// The child processes the tests start (the stand-in peers, unbound, the
// store writer, tools such as px_seal and the test CA script): one way to
// start them with their arguments and environment, to read what they print,
// to wait until they are ready or have ended, and to end them. A child never
// outlives its handle unreaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pexora::test_support {

// Ends only a wait that would otherwise hang; a passing run never reaches it.
inline constexpr std::chrono::milliseconds kChildHangLimit = std::chrono::seconds(60);

struct ChildOptions {
  enum class Output {
    Inherit,    // the test's own stream
    Capture,    // kept, for out() / err() and the waits below
    Discard,    // /dev/null
    IntoStdout  // stderr only: wherever stdout goes
  };

  // The program, then its arguments; a program without a "/" is looked up
  // in PATH. (Every member has an initializer, so that a designated list may
  // leave any out.)
  std::vector<std::string> argv = {};
  // Set in the child's environment over the test's own.
  std::vector<std::pair<std::string, std::string>> env = {};
  // The test's variables whose names start with one of these are left out.
  std::vector<std::string> env_drop_prefixes = {};
  // The child's standard input; /dev/null when none is given.
  std::optional<std::string> input = std::nullopt;
  Output out = Output::Inherit;
  Output err = Output::Inherit;
  // What the handle ends a child that still runs with (SIGKILL follows when
  // it is still there after kChildHangLimit).
  int stop_signal = SIGTERM;
};

class ChildProcess {
 public:
  // Starts the child. A child that cannot be started fails the test; the
  // handle then has none (started() is false).
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // What the child wrote to a captured stream: so far while it runs, all of
  // it once it has been reaped.
  std::string out() const;
  std::string err() const;

  // Waits until the captured stdout holds a whole line starting with
  // prefix; the rest of that line. None when the output ended first or the
  // limit passed.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit = kChildHangLimit);
  // Waits until the captured stdout holds text.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds limit = kChildHangLimit);

  // The raw wait status once the child has ended, waiting at most limit
  // (0: only looks); none while it runs. Reaps it.
  std::optional<int> wait(std::chrono::milliseconds limit = kChildHangLimit);
  // Sends signal, then waits as wait() does.
  std::optional<int> stop(int signal = SIGTERM, std::chrono::milliseconds limit = kChildHangLimit);
  bool running() { return started() && !wait(std::chrono::milliseconds(0)); }

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool ended = true;
  };
  void read_output();
  std::string text_of(const Stream& stream) const;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stop_signal_ = SIGTERM;
  std::optional<int> status_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable output_;
  Stream out_;
  Stream err_;
  std::thread reader_;
};

// A run to the end, with both outputs captured.
struct Finished {
  std::optional<int> status;  // raw wait status; none when it had to be killed
  int exit_code = -1;         // -1 unless it exited
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs the child to its end, capturing stdout and stderr; a child still
// running after limit is killed.
Finished run_to_end(ChildOptions options, std::chrono::milliseconds limit = kChildHangLimit);

// A peer prints "PREFIX<port>" once it listens: waits for that line and
// gives the port, or 0 (and a failed test) when the line does not come.
int wait_for_port_line(ChildProcess& child, std::string_view prefix);

}  // namespace pexora::test_support
