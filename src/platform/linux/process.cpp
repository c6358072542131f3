// Child processes, forked on one long-lived thread. One reader thread per child polls both
// output pipes and a pidfd, so it is also the only thread that ever reaps the
// child: a pid is never waited for twice and never signalled after its reuse.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"

extern char** environ;

namespace pexora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = ProcessEvent::Kind;

// Longer lines reach the handler in pieces of this size, so a child that never
// writes a line feed cannot make us buffer without bound.
constexpr std::size_t max_line = 64 * 1024;
// Output still read after the child has been reaped. A grandchild may hold the
// pipes open for ever; its output past this point is not ours to wait for.
constexpr auto drain_grace = 200ms;
// Without a pidfd, how often the reader looks for the child's end.
constexpr auto reap_tick = 50ms;

std::string failure(const std::string& program, std::string_view why) {
  return fmt::format("failed to start {}: {}", program, why);
}

std::string errno_text(int err) {
  return std::system_category().message(err);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Where the reader thread hands what it reads.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void data(Kind stream, std::string_view bytes) = 0;
  virtual void closed(Kind stream) = 0;
  virtual void terminated(const Termination& termination) = 0;
};

class LineSink final : public OutputSink {
 public:
  explicit LineSink(EventHandler on_event) : on_event_(std::move(on_event)) {}

  void data(Kind stream, std::string_view bytes) override {
    std::string& buffer = buffer_for(stream);
    buffer.append(bytes);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = buffer.find('\n', start);
      if (end != std::string::npos && end - start <= max_line) {
        emit(stream, std::string_view(buffer).substr(start, end - start), true);
        start = end + 1;
      } else if (buffer.size() - start > max_line) {
        emit(stream, std::string_view(buffer).substr(start, max_line), false);
        start += max_line;
      } else {
        break;
      }
    }
    buffer.erase(0, start);
  }

  void closed(Kind stream) override {
    std::string& buffer = buffer_for(stream);
    if (!buffer.empty()) emit(stream, buffer, true);
    buffer.clear();
  }

  void terminated(const Termination& termination) override {
    ProcessEvent event;
    event.kind = Kind::Terminated;
    event.termination = termination;
    on_event_(event);
  }

 private:
  std::string& buffer_for(Kind stream) { return stream == Kind::Stdout ? stdout_ : stderr_; }

  void emit(Kind stream, std::string_view line, bool whole) {
    if (whole && line.ends_with('\r')) line.remove_suffix(1);
    ProcessEvent event;
    event.kind = stream;
    event.line = std::string(line);
    on_event_(event);
  }

  EventHandler on_event_;
  std::string stdout_;
  std::string stderr_;
};

class SpawnedChild final : public ChildProcess {
 public:
  SpawnedChild(pid_t pid, Fd pidfd, Fd out, Fd err, std::unique_ptr<OutputSink> sink)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        out_(std::move(out)),
        err_(std::move(err)),
        sink_(std::move(sink)) {}

  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  // Must not run on the reader thread (from inside on_event): joining it
  // there cannot work.
  ~SpawnedChild() override {
    kill();
    if (reader_.joinable()) reader_.join();
  }

  // Throws std::system_error when no thread can be started.
  void start() {
    std::lock_guard lock(mutex_);
    reader_ = std::thread([this] { read_loop(); });
    reader_id_ = reader_.get_id();
  }

  pid_t pid() const override { return pid_; }

  bool kill() override {
    std::unique_lock lock(mutex_);
    if (termination_) return false;
    // Until it is reaped the pid cannot belong to anyone else, even as a zombie.
    ::kill(pid_, SIGKILL);
    if (reader_id_ == std::thread::id() || reader_id_ == std::this_thread::get_id()) {
      // No reader to wait for, or we are the reader: reap here.
      reap_locked(true);
    } else {
      reaped_.wait(lock, [this] { return termination_.has_value(); });
    }
    return true;
  }

  bool terminate(std::chrono::milliseconds grace) override {
    {
      std::unique_lock lock(mutex_);
      if (termination_) return false;
      // The reader reaps; only it can tell us the child went. Without one
      // there is nobody to wait for.
      if (reader_id_ != std::thread::id() && reader_id_ != std::this_thread::get_id()) {
        ::kill(pid_, SIGTERM);
        if (reaped_.wait_for(lock, grace, [this] { return termination_.has_value(); })) {
          return true;
        }
      }
    }
    kill();
    return true;
  }

  bool running() const override {
    std::lock_guard lock(mutex_);
    return !termination_.has_value();
  }

  std::optional<Termination> wait_for(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    reaped_.wait_for(lock, timeout, [this] { return termination_.has_value(); });
    return termination_;
  }

 private:
  static Termination decode(int status) {
    Termination t;
    if (WIFEXITED(status)) t.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
    return t;
  }

  // Only ever called on the reader thread, or where no reader exists.
  void reap_locked(bool block) {
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    // r < 0: someone else took it (SIGCHLD ignored, a waitpid(-1) elsewhere).
    // It is gone either way; an empty record beats waiting for ever.
    termination_ = r == pid_ ? decode(status) : Termination{};
    reaped_.notify_all();
  }

  bool reaped() const {
    std::lock_guard lock(mutex_);
    return termination_.has_value();
  }

  void close_stream(Fd& fd, Kind stream) {
    fd.reset();
    sink_->closed(stream);
  }

  void read_pipe(Fd& fd, Kind stream, std::string& buffer) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      sink_->data(stream, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_stream(fd, stream);
    }
  }

  void read_loop() {
    std::string buffer(max_line, '\0');
    std::optional<Clock::time_point> drain_until;
    for (;;) {
      if (!pidfd_ && !reaped()) {
        std::lock_guard lock(mutex_);
        reap_locked(false);
      }
      const bool done = reaped();
      if (done && !out_ && !err_) break;
      int timeout_ms = -1;
      if (done) {
        if (!drain_until) drain_until = Clock::now() + drain_grace;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - Clock::now());
        if (left <= 0ms) break;
        timeout_ms = static_cast<int>(left.count());
      } else if (!pidfd_) {
        timeout_ms = static_cast<int>(reap_tick.count());
      }

      pollfd fds[3];
      nfds_t count = 0;
      int out_at = -1;
      int err_at = -1;
      int pid_at = -1;
      if (out_) {
        out_at = static_cast<int>(count);
        fds[count++] = pollfd{out_.get(), POLLIN, 0};
      }
      if (err_) {
        err_at = static_cast<int>(count);
        fds[count++] = pollfd{err_.get(), POLLIN, 0};
      }
      if (!done && pidfd_) {
        pid_at = static_cast<int>(count);
        fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};
      }
      int ready = ::poll(fds, count, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        // Cannot watch anything any more: give up the output, wait for the end.
        break;
      }
      if (out_at >= 0 && fds[out_at].revents != 0) read_pipe(out_, Kind::Stdout, buffer);
      if (err_at >= 0 && fds[err_at].revents != 0) read_pipe(err_, Kind::Stderr, buffer);
      if (pid_at >= 0 && fds[pid_at].revents != 0) {
        std::lock_guard lock(mutex_);
        reap_locked(false);
      }
    }
    if (out_) close_stream(out_, Kind::Stdout);
    if (err_) close_stream(err_, Kind::Stderr);
    // Only after a failed poll can the child still be here. Never block in
    // waitpid() holding the lock, or kill() could not get in to end it.
    Termination termination;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!termination_) reap_locked(false);
        if (termination_) {
          termination = *termination_;
          break;
        }
      }
      std::this_thread::sleep_for(reap_tick);
    }
    pidfd_.reset();
    sink_->terminated(termination);
  }

  const pid_t pid_;
  Fd pidfd_;
  Fd out_;
  Fd err_;
  std::unique_ptr<OutputSink> sink_;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable reaped_;
  std::thread::id reader_id_;               // guarded by mutex_
  std::optional<Termination> termination_;  // guarded by mutex_; set once reaped
};

// Children are forked on one thread that lives as long as the process: the
// parent-death signal a child asks for fires when the thread that forked it
// ends, and only the end of the process should end the child.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static SpawnerThread* spawner = new SpawnerThread;  // never freed: it outlives every caller
    return *spawner;
  }

  void run(std::function<void()> job) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([job = std::move(job), done] {
        job();
        done->set_value();
      });
    }
    ready_.notify_one();
    finished.wait();
  }

 private:
  SpawnerThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// What the forked child needs, prepared before the fork: after it, the child
// of a threaded program may only make system calls.
struct ChildPlan {
  const char* program = nullptr;
  char** argv = nullptr;
  const char* working_dir = nullptr;
  int out = -1;
  int err = -1;
  int report = -1;  // close-on-exec; the child writes its errno here when exec fails
  pid_t parent = 0;
};

[[noreturn]] void child_fail(int report, int err) {
  // A short pipe write is atomic; nothing more can be done if it fails.
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The child starts from the default signal set-up, whatever this program
  // blocks or handles.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // Its own process group: a Ctrl-C at our terminal is ours to pass on or not.
  if (::setpgid(0, 0) != 0) child_fail(plan.report, errno);
  // Nothing else would stop the child of a program that was killed.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(plan.report, errno);
  if (::getppid() != plan.parent) ::_exit(127);  // the parent is gone already
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) child_fail(plan.report, errno);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(plan.out, STDOUT_FILENO) < 0 ||
      ::dup2(plan.err, STDERR_FILENO) < 0) {
    child_fail(plan.report, errno);
  }
  // Descriptors some library opened without close-on-exec end here too.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    child_fail(plan.report, errno);
  }
  ::execve(plan.program, plan.argv, environ);
  child_fail(plan.report, errno);
}

// A pipe whose reading end stays here (non-blocking) and whose writing end is
// for the child; both close-on-exec, so no other child inherits either.
std::expected<std::pair<Fd, Fd>, int> output_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  int flags = ::fcntl(reader.get(), F_GETFL);
  if (flags < 0 || ::fcntl(reader.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return std::pair{std::move(reader), std::move(writer)};
}

std::expected<std::unique_ptr<SpawnedChild>, std::string> start_child(
    const ProcessSpec& spec, std::unique_ptr<OutputSink> sink) {
  const std::string program = spec.program.native();
  if (!spec.program.is_absolute()) return std::unexpected(failure(program, "not an absolute path"));

  auto out = output_pipe();
  if (!out) return std::unexpected(failure(program, errno_text(out.error())));
  auto err = output_pipe();
  if (!err) return std::unexpected(failure(program, errno_text(err.error())));

  std::vector<std::string> words;
  words.reserve(spec.args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string working_dir = spec.working_dir ? spec.working_dir->native() : std::string();

  int report_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) != 0) {
    return std::unexpected(failure(program, errno_text(errno)));
  }
  Fd report_reader(report_ends[0]);
  Fd report_writer(report_ends[1]);
  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.working_dir = spec.working_dir ? working_dir.c_str() : nullptr;
  plan.out = out->second.get();
  plan.err = err->second.get();
  plan.report = report_writer.get();
  plan.parent = ::getpid();

  pid_t pid = -1;
  int fork_error = 0;
  SpawnerThread::instance().run([&] {
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return std::unexpected(failure(program, errno_text(fork_error)));
  report_writer.reset();
  // The report pipe closes on a successful exec; an errno in it is a failed start.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_reader.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(failure(program, errno_text(child_error)));
  }
  out->second.reset();
  err->second.reset();

  // Without a pidfd (old kernel, sandbox) the reader polls for the end.
  // Through syscall(): this glibc declares pidfd_open without C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto child = std::make_unique<SpawnedChild>(pid, std::move(pidfd), std::move(out->first),
                                              std::move(err->first), std::move(sink));
  try {
    child->start();
  } catch (const std::system_error& e) {
    // The child is killed and reaped as the handle goes.
    return std::unexpected(failure(program, e.what()));
  }
  return child;
}

// Keeps the raw bytes of both streams, up to a cap each.
class CaptureSink final : public OutputSink {
 public:
  explicit CaptureSink(std::size_t max_output) : max_output_(max_output) {}

  void data(Kind stream, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    const bool out = stream == Kind::Stdout;
    std::string& text = out ? result_.stdout_text : result_.stderr_text;
    (out ? result_.stdout_bytes : result_.stderr_bytes) += bytes.size();
    if (text.size() < max_output_) text.append(bytes.substr(0, max_output_ - text.size()));
  }

  void closed(Kind) override {}

  void terminated(const Termination& termination) override {
    std::lock_guard lock(mutex_);
    result_.termination = termination;
    finished_ = true;
    done_.notify_all();
  }

  bool wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [this] { return finished_; });
  }

  RunResult take() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
    return std::move(result_);
  }

 private:
  const std::size_t max_output_;
  std::mutex mutex_;
  std::condition_variable done_;
  RunResult result_;
  bool finished_ = false;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_process(const ProcessSpec& spec,
                                                                        EventHandler on_event) {
  auto child = start_child(spec, std::make_unique<LineSink>(std::move(on_event)));
  if (!child) return std::unexpected(std::move(child.error()));
  return std::unique_ptr<ChildProcess>(std::move(*child));
}

std::expected<RunResult, std::string> run_process(const ProcessSpec& spec,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t max_output) {
  auto sink = std::make_unique<CaptureSink>(max_output);
  CaptureSink& capture = *sink;
  auto child = start_child(spec, std::move(sink));
  if (!child) return std::unexpected(std::move(child.error()));
  bool timed_out = false;
  // The end counts once the output is in too, not at the reaping alone.
  if (!capture.wait_finished(timeout)) timed_out = (*child)->kill();
  RunResult result = capture.take();
  result.timed_out = timed_out;
  return result;
}

std::string_view executable_suffix() noexcept {
  return "";
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::expected<void, std::string> start_again(const std::vector<std::string>& args) {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> texts{exe->string()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  ::execv(exe->c_str(), argv.data());
  return std::unexpected(std::error_code(errno, std::generic_category()).message());
}

bool ended_by_force(const Termination& termination) {
  return termination.signal == SIGKILL;
}

}  // namespace pexora::platform
