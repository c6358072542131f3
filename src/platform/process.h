// Child processes: forked with close-on-exec pipes and a parent-death signal, their
// output delivered as line events, their end as one termination record. Also
// the running process's own id and executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::platform {

struct ProcessSpec {
  std::filesystem::path program;  // an absolute path; no PATH search
  std::vector<std::string> args;  // without the program name
  std::optional<std::filesystem::path> working_dir;
};

struct Termination {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
};

struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Terminated };
  Kind kind = Kind::Stdout;
  std::string line;         // one line without its line feed (Stdout, Stderr)
  Termination termination;  // Terminated only
};

// A running child. Destroying the handle kills and reaps the child: no child
// outlives its handle unreaped.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t pid() const = 0;
  // SIGKILL, then reap; true when the child was still running.
  virtual bool kill() = 0;
  // SIGTERM, so that the child can clean up after itself; SIGKILL when it is
  // still there after grace. Returns as soon as the child is reaped; true
  // when it was still running. From inside on_event it kills at once.
  virtual bool terminate(std::chrono::milliseconds grace) = 0;
  virtual bool running() const = 0;
  // Waits until the child has ended (or the time passed); its termination.
  virtual std::optional<Termination> wait_for(std::chrono::milliseconds timeout) = 0;
};

// Whether the end was forced, the way kill() ends a child (SIGKILL on Linux,
// whoever sent it): a terminate() whose grace ran out ends so, a child that
// ended itself on the polite request does not.
bool ended_by_force(const Termination& termination);

using EventHandler = std::function<void(const ProcessEvent&)>;

// Starts the child; on_event is called from a reader thread for every output
// line and, last, once with the termination record. Lines lose their "\n" and
// a trailing "\r"; a line longer than 64 KiB arrives in pieces. The record
// comes once the child is reaped and its output read, or at most 200 ms after
// the reaping when a grandchild still holds the pipes. on_event must not
// throw, nor destroy the handle or call wait_for() on it; it may call kill().
std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_process(const ProcessSpec& spec,
                                                                        EventHandler on_event);

struct RunResult {
  Termination termination;
  std::string stdout_text;
  std::string stderr_text;
  // How many bytes each stream carried in all, the dropped ones included.
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  bool timed_out = false;  // killed and reaped at the time-out
};

// Runs the child to its end, collecting its output as raw bytes (each stream
// capped at max_output bytes, the rest dropped but counted); a child still
// running at the time-out is killed and reaped.
std::expected<RunResult, std::string> run_process(const ProcessSpec& spec,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t max_output = 1 << 20);

// What executable files end with here: ".exe" on Windows, nothing on Linux.
std::string_view executable_suffix() noexcept;

// The id of this process, as the system shows it.
std::uint32_t current_process_id();

// The absolute path of the running executable; the failure text is the
// system's reason.
std::expected<std::filesystem::path, std::string> current_executable();

// Starts the running executable again with the arguments (without the
// program name), in this process's place: on Linux the process image is
// replaced and the call returns only with the failure; on Windows the new
// process is started and the caller is left to end this one.
std::expected<void, std::string> start_again(const std::vector<std::string>& args);

}  // namespace pexora::platform
