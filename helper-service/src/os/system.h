// What the helper service needs of the operating system, below its portable
// code. Each system implements these in a folder of its own (linux/, windows/);
// the protocol, the checks and every text stay above.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::helper::os {

// ---- the process itself -------------------------------------------------

// The absolute path of the running executable; the failure is the system's
// text.
std::expected<std::filesystem::path, std::string> current_executable();

// Makes standard output and error write their bytes unchanged (Windows
// would otherwise turn each "\n" into "\r\n").
void use_binary_standard_streams() noexcept;

// What executable files end with: ".exe" on Windows, nothing on Linux.
std::string_view executable_suffix() noexcept;

// The path a name leads to once every link, junction and mount on the way
// is followed, absolute; the failure is the system's text. Two names of one
// file give the same text.
std::expected<std::filesystem::path, std::string> final_path(const std::filesystem::path& path);

// Whether the name is a regular file itself: not a directory, device or
// link (on Windows, no reparse point of any kind).
bool is_plain_file(const std::filesystem::path& path) noexcept;

// The bytes of a regular file itself (not a directory, device or link; on
// Windows no reparse point) of at most max bytes.
enum class ReadRefusal { NotPlain, TooLarge, Unreadable };
struct ReadFailure {
  ReadRefusal refusal = ReadRefusal::Unreadable;
  std::string why;  // the system's text, for Unreadable
};
std::expected<std::string, ReadFailure> read_plain_file(const std::filesystem::path& path,
                                                        std::size_t max);

// Writes the file whole through a temporary beside it (flushed, then renamed
// over it); it is the service's alone, as its folder is. The failure is the
// system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The service's own folder for the core: the core's home (-d), where the
// copy of the configuration it runs lies; only the service's account and
// administrators may write there. The failure is the system's text.
std::expected<std::filesystem::path, std::string> core_home_dir();

// Appends one line to the service log: opened, written and closed again;
// a failure loses the line and is not reported.
void append_service_log(std::string_view line) noexcept;

// ---- the core ------------------------------------------------------------

// One end of a child's output pipe. read() blocks; it gives the bytes read,
// 0 at the end of the stream or on a failure (interrupted reads are
// retried). Destroying it closes the pipe end.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// A started core. Its owner alone waits for it, so its id is not reused
// while the handle lives.
class CoreProcess {
 public:
  virtual ~CoreProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Whether it has ended by itself; an ended child is reaped here.
  virtual bool ended() = 0;
  // Asks it to end (Linux: SIGTERM, so that it removes its TUN device),
  // ends it by force after grace, and waits until it is gone. Errors are
  // ignored, as nothing can be done about them.
  virtual void terminate(std::chrono::milliseconds grace) = 0;
};

struct CoreLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
};

struct StartedCore {
  std::unique_ptr<CoreProcess> process;
  std::unique_ptr<OutputPipe> out;
  std::unique_ptr<OutputPipe> err;
};

// Starts the core with its standard output and error piped and the
// service's environment; standard input and working directory are the
// service's. The core does not outlive the service, however the service
// ends (Linux: a parent-death SIGTERM, so that it still removes its TUN
// device; Windows: a job that ends it when the service's handle closes).
// The failure is the system's text.
std::expected<StartedCore, std::string> spawn_core(const CoreLaunch& launch);

// Ends a core that an earlier run of the service left running (asked to
// end, then ended by force after grace) and gives its process id; none when
// there is none. Linux remembers the running core beside the pid file for
// this; on Windows the job has ended it already.
std::optional<std::uint32_t> end_core_left_behind(std::chrono::milliseconds grace);

// ---- the pipe ------------------------------------------------------------

// A failed system call of the pipe, as the log names it.
struct PipeFailure {
  std::string call;
  long code = 0;
};

// The client at the other end of a connection, as the system identified it
// when it connected. What it names is read with its own rights, not the
// service's.
class Caller {
 public:
  virtual ~Caller() = default;
  // read_plain_file as the caller would: a file it may not read is
  // Unreadable, with the system's text (Linux: opened with its uid, gid and
  // groups; Windows: the file's rules checked against its token).
  virtual std::expected<std::string, ReadFailure> read_as_caller(const std::filesystem::path& path,
                                                                 std::size_t max) = 0;
};

class PipeClient : public Caller {
 public:
  // Disconnects and closes.
  ~PipeClient() override = default;
  struct Read {
    std::string call;  // the read's system call, as the log names it
    bool ok = false;
    std::string bytes;
    long error = 0;
  };
  // One read of at most max bytes, bounded in time.
  virtual Read read_once(std::size_t max) = 0;
  virtual std::optional<PipeFailure> write_all(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// The server side of the service's pipe. The clients it hands out are served
// side by side, each on a thread of its own, and live no longer than it.
class PipeEndpoint {
 public:
  virtual ~PipeEndpoint() = default;
  // The pipe's name as the log shows it.
  virtual std::string name() const = 0;
  // Builds the access rules once: a description of those in force for the
  // log, or the failure's code (the system's defaults then apply).
  virtual std::expected<std::string, long> prepare_access() = 0;
  // Makes the instance the next client connects to, when there is none.
  virtual std::optional<PipeFailure> create_instance() = 0;
  struct Wait {
    std::unique_ptr<PipeClient> client;  // set when a client came
    std::optional<PipeFailure> failure;  // set when the wait failed
    // neither: release() ended the wait
  };
  // Blocks until a client is connected (a client the access rules refuse
  // is closed here, unanswered, and the wait goes on).
  virtual Wait wait_for_client() = 0;
  // From any thread: ends a blocked wait, every client's read or write,
  // and every later one at once.
  virtual void release() = 0;
};

std::unique_ptr<PipeEndpoint> make_pipe_endpoint(std::string_view service);

// ---- running as the service ---------------------------------------------

enum class Control { Stop, Shutdown, Interrogate, Other };
enum class ReportedState { StartPending, Running, StopPending, Stopped };

// Hands the process to the system's service dispatcher, which calls
// service_main and returns once it has ended. The failure is the system's
// text (the service cannot run here).
std::expected<void, std::string> run_service_dispatcher(std::string_view service,
                                                        const std::function<void()>& service_main);

// Registers the handler of the system's controls; it returns true when it
// handled the control. The failure is the system's text.
std::expected<void, std::string> register_control_handler(std::string_view service,
                                                          std::function<bool(Control)> handler);

std::expected<void, std::string> report_status(ReportedState state);

// ---- the service's registration -----------------------------------------

enum class ServiceState {
  Stopped,
  StartPending,
  StopPending,
  Running,
  ContinuePending,
  PausePending,
  Paused
};

struct ServiceRegistration {
  std::string name;
  std::string display_name;
  std::string description;
  std::filesystem::path binary;  // started without arguments
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::expected<ServiceState, std::string> query() = 0;
  virtual std::expected<void, std::string> start() = 0;
  // Sends the stop control; returns once the system took it (and, where a
  // stop is not awaited, after a short pause for it).
  virtual std::expected<void, std::string> stop() = 0;
  virtual std::expected<void, std::string> remove() = 0;
  virtual std::expected<void, std::string> set_description(std::string_view description) = 0;
  // Points the registration at this binary (an install over an existing
  // service runs the binary that asked).
  virtual std::expected<void, std::string> set_binary(const std::filesystem::path& binary) = 0;
};

enum class ManagerAccess { Connect, CreateService };
enum class ServiceAccess { Query, QueryStart, QueryStopDelete };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::expected<std::unique_ptr<Service>, std::string> open(std::string_view name,
                                                                    ServiceAccess access) = 0;
  virtual std::expected<std::unique_ptr<Service>, std::string> create(
      const ServiceRegistration& registration) = 0;
};

std::expected<std::unique_ptr<ServiceManager>, std::string> connect_service_manager(
    ManagerAccess access);

}  // namespace pexora::helper::os
