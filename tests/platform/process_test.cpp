/*
 * Starts real programs through spawn_process and run_process and checks their output, how they
 * ended and what is left of them. Events from a child go to a Recorder, which stores them under a
 * lock; the test waits for an event or for the termination and then reads the stored lines.
 * Whether a child was reaped, and not just ended, is read from /proc. Many children sleep far
 * longer than the hang limit, so returning within that limit shows that nothing waited for their
 * natural end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_paths.h"
#include "support/temp_files.h"

namespace pexora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = ProcessEvent::Kind;
using Lines = std::vector<std::string>;

// Ends a wait only when something hangs; never reached by a passing run.
constexpr auto kHangLimit = 30s;
// A child or grandchild that outlives every test, so that ending before it
// shows nothing waited for it.
const std::string kLongSleep = "/bin/sleep 600";

// The script is the last argument, which some tests use as their trace text. The empty last field
// leaves the working directory unset.
ProcessSpec sh(std::string script) {
  return ProcessSpec{"/bin/sh", {"-c", std::move(script)}, {}};
}

// Still a child of ours in any state, a zombie included.
bool is_our_child(pid_t pid) {
  const std::string stat = test_support::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name sits in parentheses and may itself hold spaces or a closing one, so parsing
  // starts after the last: "12 (a) b) S 77" leaves "S 77", state S and parent 77. A text without
  // any parenthesis counts as not our child.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream rest(stat.substr(paren + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid == ::getpid();
}

// Every child of ours, in any state.
std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only entries made up of digits are processes; this also keeps std::stoi from meeting a name
    // such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (is_our_child(std::stoi(name))) out.push_back(std::stoi(name));
  }
  // Sorted, so that two snapshots can be compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects events on whichever thread calls the handler and lets the test thread wait for them.
// The handler keeps a pointer to this object, so a Recorder has to outlive its child; the tests
// declare it first, which makes the handle go first.
class Recorder {
 public:
  EventHandler handler() {
    return [this](const ProcessEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }

  // Counts events of every kind, not only output lines. Since the termination comes last, waiting
  // for one event of a child that prints is enough to have its first line.
  bool wait_lines(std::size_t count, std::chrono::milliseconds timeout = kHangLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  bool wait_terminated(std::chrono::milliseconds timeout = kHangLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return terminations() > 0; });
  }

  // Returns a copy, so the caller can go through it while further events arrive.
  Lines lines(Kind kind) const {
    std::lock_guard lock(mutex_);
    Lines out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e.line);
    }
    return out;
  }

  // The only termination record, which must also be the last event.
  Termination only_termination() const {
    std::lock_guard lock(mutex_);
    // Failures are recorded without leaving, since gtest's ASSERT macros cannot be used in a
    // function that returns a value. The caller then gets an empty termination.
    EXPECT_EQ(terminations(), 1);
    if (events_.empty() || events_.back().kind != Kind::Terminated) {
      ADD_FAILURE() << "the last event is not the termination";
      return {};
    }
    return events_.back().termination;
  }

 private:
  // Expects the caller to hold mutex_. Locking it here would deadlock, as std::mutex is not
  // recursive and the wait predicate already runs under it.
  int terminations() const {
    int n = 0;
    for (const auto& e : events_) n += e.kind == Kind::Terminated ? 1 : 0;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProcessEvent> events_;
};

// An ending has either an exit code or a signal; this and the next helper also check that the
// other one is unset.
void expect_exit(const Termination& t, int code) {
  EXPECT_EQ(t.exit_code, code);
  EXPECT_FALSE(t.signal.has_value());
}

void expect_signal(const Termination& t, int signal) {
  EXPECT_EQ(t.signal, signal);
  EXPECT_FALSE(t.exit_code.has_value());
}

// A last line without a line feed is delivered at the end of the stream, and a trailing CR is
// removed even there: "e2\r" arrives as "e2". The streams are compared separately, so their order
// relative to each other is not tested.
TEST(SpawnProcess, SplitsEachStreamIntoLines) {
  // 65536 characters is the longest line passed on whole; longer ones are cut there. 140000
  // characters give two full pieces and the remaining 140000 - 131072 = 8928. A line feed right
  // after a full piece ends that piece and adds no empty line.
  const std::string wide(64 * 1024, 'x');
  struct Case {
    std::string script;
    Lines out;
    Lines err;
  } cases[] = {
      {"printf 'a\\nb\\r\\nlast'; printf 'e1\\n' >&2; printf 'e2\\r' >&2",
       {"a", "b", "last"},
       {"e1", "e2"}},
      {"printf 'o1\\n'; printf 'e1\\n' >&2; printf 'o2\\n'; printf 'e2\\n' >&2",
       {"o1", "o2"},
       {"e1", "e2"}},
      // Pieces of one line arriving in separate reads, the CR apart from its LF.
      {"printf ab; sleep 0.05; printf 'c\\r'; sleep 0.05; printf '\\n\\n'", {"abc", ""}, {}},
      // A line feed just past the limit still splits the line there.
      {"head -c 65536 /dev/zero | tr '\\0' x; printf 'abc\\ny'", {wide, "abc", "y"}, {}},
      {"head -c 140000 /dev/zero | tr '\\0' x", {wide, wide, std::string(8928, 'x')}, {}},
      {"head -c 65536 /dev/zero | tr '\\0' x; echo", {wide}, {}},
      {"true", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Recorder recorder;
    auto child = spawn_process(sh(c.script), recorder.handler());
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(recorder.wait_terminated());
    EXPECT_EQ(recorder.lines(Kind::Stdout), c.out);
    EXPECT_EQ(recorder.lines(Kind::Stderr), c.err);
    expect_exit(recorder.only_termination(), 0);
  }
}

TEST(SpawnProcess, ReportsHowTheChildEnded) {
  struct Case {
    ProcessSpec spec;
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      {{"/bin/true", {}, {}}, 0, {}},
      {{"/bin/false", {}, {}}, 1, {}},
      {sh("exit 3"), 3, {}},
      {sh("kill -TERM $$"), {}, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.args.empty() ? c.spec.program.native() : c.spec.args.back());
    Recorder recorder;
    auto child = spawn_process(c.spec, recorder.handler());
    ASSERT_TRUE(child.has_value()) << child.error();
    // Waiting on the handle also reaps: right afterwards the child is missing from /proc's list of
    // ours, and kill() has nothing left to act on.
    auto ended = (*child)->wait_for(kHangLimit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit_code, c.exit_code);
    EXPECT_EQ(ended->signal, c.signal);
    EXPECT_FALSE(ended_by_force(*ended)) << "a child that ended itself was not forced";
    EXPECT_FALSE((*child)->running());
    EXPECT_FALSE(is_our_child((*child)->pid()));
    EXPECT_FALSE((*child)->kill());
    // Destroying the handle takes the place of wait_terminated here: by the time it returns, the
    // termination has to be recorded, and only once.
    child->reset();
    Termination reported = recorder.only_termination();
    EXPECT_EQ(reported.exit_code, c.exit_code);
    EXPECT_EQ(reported.signal, c.signal);
  }
}

TEST(SpawnProcess, KillEndsARunningChildAndReapsIt) {
  Recorder recorder;
  auto child = spawn_process({"/bin/sleep", {"30"}, {}}, recorder.handler());
  ASSERT_TRUE(child.has_value()) << child.error();
  auto& handle = **child;
  // A wait that runs out returns nothing and leaves the child running.
  EXPECT_FALSE(handle.wait_for(20ms).has_value());
  EXPECT_TRUE(handle.running());
  EXPECT_TRUE(is_our_child(handle.pid()));

  // kill() returns only after the child is reaped, so the checks below need no wait of their own.
  // The result stays available, even to a wait of zero.
  EXPECT_TRUE(handle.kill());
  EXPECT_FALSE(handle.running());
  EXPECT_FALSE(is_our_child(handle.pid()));
  auto ended = handle.wait_for(0ms);
  ASSERT_TRUE(ended.has_value());
  expect_signal(*ended, SIGKILL);
  EXPECT_TRUE(ended_by_force(*ended));
  EXPECT_FALSE(handle.kill());
  ASSERT_TRUE(recorder.wait_terminated());
  expect_signal(recorder.only_termination(), SIGKILL);
}

// The first script prints and exits 0 from its trap, so output written after the request must
// still arrive. In the second the ignored signal survives exec, which makes the sleep itself deaf
// to SIGTERM.
TEST(SpawnProcess, TerminateAsksFirstAndKillsOnlyAChildThatStays) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    Lines out;
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      // The grace is far beyond the test: returning shows the wait ended at the exit.
      {"cleans up and exits",
       "trap 'kill $!; echo cleaned; exit 0' TERM; " + kLongSleep + " & echo up; wait",
       std::chrono::minutes(10),
       {"up", "cleaned"},
       0,
       {}},
      // A child that ignores SIGTERM for ever: only the kill ends it.
      {"ignores SIGTERM", "trap '' TERM; echo up; exec " + kLongSleep, 100ms, {"up"}, {}, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto child = spawn_process(sh(c.script), recorder.handler());
    ASSERT_TRUE(child.has_value()) << child.error();
    // The scripts print "up" after setting their trap. Asking any earlier could hit the shell with
    // SIGTERM still at its default, and it would die of that signal.
    ASSERT_TRUE(recorder.wait_lines(1));
    auto& handle = **child;
    const auto start = Clock::now();
    EXPECT_TRUE(handle.terminate(c.grace));
    EXPECT_LT(Clock::now() - start, kHangLimit);
    EXPECT_FALSE(handle.running());
    EXPECT_FALSE(is_our_child(handle.pid()));
    ASSERT_TRUE(recorder.wait_terminated());
    EXPECT_EQ(recorder.lines(Kind::Stdout), c.out);
    const Termination ended = recorder.only_termination();
    EXPECT_EQ(ended.exit_code, c.exit_code);
    EXPECT_EQ(ended.signal, c.signal);
    EXPECT_EQ(ended_by_force(ended), c.signal == SIGKILL) << "forced only past the grace";
    EXPECT_FALSE(handle.terminate(c.grace)) << "nothing is left to end";
  }
}

// exec puts the sleep in the shell's place, so the killed process is the sleep itself and no
// orphan stays behind.
TEST(SpawnProcess, DestroyingTheHandleKillsAndReapsTheChild) {
  Recorder recorder;
  auto child = spawn_process(sh("echo up; exec " + kLongSleep), recorder.handler());
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(recorder.wait_lines(1));
  pid_t pid = (*child)->pid();
  auto start = Clock::now();
  child->reset();
  EXPECT_LT(Clock::now() - start, kHangLimit);
  EXPECT_FALSE(is_our_child(pid));
  EXPECT_EQ(recorder.lines(Kind::Stdout), Lines{"up"});
  // Read without waiting: the destructor must not return before the termination was delivered.
  expect_signal(recorder.only_termination(), SIGKILL);
}

// The background sleep inherits the output pipes and keeps them open for 600 seconds after the
// child is gone. Waiting for end of file would last that long, so the child's own end has to be
// enough. One child exits by itself, the other is still running when its handle is destroyed.
TEST(SpawnProcess, AGrandchildHoldingThePipesDoesNotHoldUsUp) {
  struct Case {
    std::string script;
    bool exits_itself;
  } cases[] = {
      {kLongSleep + " & echo $!", true},
      {kLongSleep + " & echo $!; exec " + kLongSleep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Recorder recorder;
    auto child = spawn_process(sh(c.script), recorder.handler());
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(recorder.wait_lines(1));
    // The script prints the grandchild's pid, which the test needs to end it afterwards, as
    // nothing else does.
    pid_t grandchild = std::stoi(recorder.lines(Kind::Stdout).at(0));
    pid_t pid = (*child)->pid();
    auto start = Clock::now();
    if (c.exits_itself) {
      ASSERT_TRUE(recorder.wait_terminated());
      expect_exit(recorder.only_termination(), 0);
    }
    child->reset();
    EXPECT_LT(Clock::now() - start, kHangLimit);
    EXPECT_FALSE(is_our_child(pid));
    if (!c.exits_itself) expect_signal(recorder.only_termination(), SIGKILL);
    ::kill(grandchild, SIGKILL);
  }
}

TEST(SpawnProcess, TheHandlerMayKillTheChild) {
  Recorder recorder;
  // The handler can run before spawn_process has returned and the pointer is stored, so it yields
  // until the pointer is set. This works because events arrive on another thread than the test's.
  std::atomic<ChildProcess*> target{nullptr};
  std::atomic<bool> killed{false};
  auto record = recorder.handler();
  auto child = spawn_process(sh("echo ready; exec /bin/sleep 30"), [&](const ProcessEvent& e) {
    if (e.kind == Kind::Stdout) {
      while (target.load() == nullptr) std::this_thread::yield();
      // Called from inside event delivery, so kill() must not wait for the very thread it runs on.
      // The termination still follows as a later event.
      killed = target.load()->kill();
    }
    record(e);
  });
  ASSERT_TRUE(child.has_value()) << child.error();
  target = child->get();
  ASSERT_TRUE(recorder.wait_terminated());
  EXPECT_TRUE(killed.load());
  expect_signal(recorder.only_termination(), SIGKILL);
}

// Undoes what a case did to this process's signal set-up.
class SignalState {
 public:
  SignalState() {
    // With a null new set the call changes nothing and only reads the current mask; the sigaction
    // call below does the same for the action.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGTERM, nullptr, &action_);
  }
  ~SignalState() {
    // The action goes back before the mask, so a SIGTERM that becomes unblocked meets the original
    // action.
    sigaction(SIGTERM, &action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

 private:
  sigset_t mask_{};
  struct sigaction action_ {};
};

// Blocked and ignored signals are inherited through fork and exec, so the spawn has to reset both.
// If it did not, the first child would survive its own SIGTERM, sleep and exit normally instead of
// being reported as ended by the signal.
TEST(SpawnProcess, TheChildStartsWithDefaultSignalHandling) {
  struct Case {
    const char* name;
    void (*set_up)();
  } cases[] = {
      {"SIGTERM blocked",
       [] {
         sigset_t term;
         sigemptyset(&term);
         sigaddset(&term, SIGTERM);
         pthread_sigmask(SIG_BLOCK, &term, nullptr);
       }},
      {"SIGTERM ignored", [] { std::signal(SIGTERM, SIG_IGN); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder killed_output;
    Recorder status;
    std::unique_ptr<ChildProcess> killed;
    std::unique_ptr<ChildProcess> grep;
    {
      // The changed signal state is needed only while the children are started and ends with this
      // block. The handles are declared outside, as moving them out keeps the children alive past
      // it.
      SignalState restore;
      c.set_up();
      auto child = spawn_process(sh("kill -TERM $$; /bin/sleep 5"), killed_output.handler());
      ASSERT_TRUE(child.has_value()) << child.error();
      killed = std::move(*child);
      // The shell clears its own mask on start; grep shows what exec handed over.
      child = spawn_process({"/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {}},
                            status.handler());
      ASSERT_TRUE(child.has_value()) << child.error();
      grep = std::move(*child);
    }
    auto ended = killed->wait_for(kHangLimit);
    ASSERT_TRUE(ended.has_value());
    expect_signal(*ended, SIGTERM);
    ASSERT_TRUE(status.wait_terminated());
    Lines fields = status.lines(Kind::Stdout);
    ASSERT_EQ(fields.size(), 2u);
    // glibc's own signals (32, 33) are out of reach and left aside.
    for (const auto& field : fields) {
      SCOPED_TRACE(field);
      // The value after the tab is a hexadecimal mask in which bit n - 1 stands for signal n:
      // SIGTERM, 15, would be 0x4000. The constant covers signals 1 to 31.
      EXPECT_EQ(std::stoull(field.substr(field.find('\t') + 1), nullptr, 16) & 0x7fffffffu, 0u);
    }
  }
}

TEST(SpawnProcess, TheChildHasOnlyItsStandardDescriptors) {
  // Neither a descriptor left open across exec nor another child's pipes.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Recorder other_output;
  // Kept running during the next spawn, so its pipe ends are open in this process and could leak
  // into the second child.
  auto other = spawn_process({"/bin/sleep", {"30"}, {}}, other_output.handler());
  ASSERT_TRUE(other.has_value()) << other.error();

  Recorder recorder;
  // $$ makes ls list the shell's descriptors; its own would include the one it opens to read the
  // directory. Standard input turns out to be /dev/null.
  auto child = spawn_process(sh("ls /proc/$$/fd; readlink /proc/$$/fd/0"), recorder.handler());
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(recorder.wait_terminated());
  EXPECT_EQ(recorder.lines(Kind::Stdout), (Lines{"0", "1", "2", "/dev/null"}));
  EXPECT_EQ(recorder.lines(Kind::Stderr), Lines{});
  ::close(leaked);
}

TEST(SpawnProcess, PassesArgumentsEnvironmentAndWorkingDirectory) {
  test_support::ScopedEnv env("PX_PROCESS_TEST_VALUE", "from the parent");
  // Resolved first, because pwd -P prints the path without symbolic links.
  const std::filesystem::path dir =
      std::filesystem::canonical(test_support::make_temp_dir("px-process"));
  // Arguments in cmdline are separated by NUL bytes, which tr turns into lines. "$HOME;*" has to
  // come back unchanged, showing that nothing expands the arguments on the way.
  const std::string script =
      "tr '\\0' '\\n' < /proc/$$/cmdline; echo \"$PX_PROCESS_TEST_VALUE\"; pwd -P";
  Recorder recorder;
  auto child =
      spawn_process({"/bin/sh", {"-c", script, "a b", "$HOME;*"}, dir}, recorder.handler());
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(recorder.wait_terminated());
  EXPECT_EQ(recorder.lines(Kind::Stdout),
            (Lines{"/bin/sh", "-c", script, "a b", "$HOME;*", "from the parent", dir.native()}));
  std::filesystem::remove(dir);
}

// Failures come back from the call itself, with the same text from both functions. A missing
// working directory is reported under the program's name, and a relative path is refused even
// though such a program might be found.
TEST(SpawnProcess, FailuresToStartAreText) {
  struct Case {
    ProcessSpec spec;
    std::string error;
  } cases[] = {
      {{"/nonexistent/px-program", {}, {}},
       "failed to start /nonexistent/px-program: No such file or directory"},
      {{"/etc/passwd", {}, {}}, "failed to start /etc/passwd: Permission denied"},
      {{"bin/sh", {"-c", "true"}, {}}, "failed to start bin/sh: not an absolute path"},
      {{"/bin/sh", {"-c", "true"}, "/nonexistent/px-dir"},
       "failed to start /bin/sh: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto child = spawn_process(c.spec, [](const ProcessEvent&) {});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
    auto run = run_process(c.spec, 1s);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), c.error);
  }
}

// Unlike the line events, this output is raw: the CR stays. A non-zero exit status is a normal
// result; the error side is for a program that could not be started.
TEST(RunProcess, CollectsTheRawOutputOfEachStreamUpToTheCap) {
  auto run = run_process(sh("printf 'x\\r\\ny'; printf e >&2; exit 4"), kHangLimit);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->stdout_text, "x\r\ny");
  EXPECT_EQ(run->stderr_text, "e");
  expect_exit(run->termination, 4);
  EXPECT_FALSE(run->timed_out);

  // The child is not stalled by a full pipe once the cap is reached.
  auto capped =
      run_process(sh("head -c 300000 /dev/zero | tr '\\0' a; echo err >&2"), kHangLimit, 1000);
  ASSERT_TRUE(capped.has_value()) << capped.error();
  // The cap holds for each stream by itself: 1000 of the 300000 bytes are kept, and the short
  // error text is still complete.
  EXPECT_EQ(capped->stdout_text, std::string(1000, 'a'));
  EXPECT_EQ(capped->stderr_text, "err\n");
  expect_exit(capped->termination, 0);
}

TEST(RunProcess, KillsAndReapsAChildAtTheTimeOut) {
  // Comparing with a snapshot keeps other children of this process from disturbing the check.
  const std::vector<pid_t> before = our_children();
  auto start = Clock::now();
  auto run = run_process(sh("echo $$; exec " + kLongSleep), 100ms);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_LT(Clock::now() - start, kHangLimit);
  // A time-out is a result with a flag and not an error, so the output gathered up to then remains
  // available.
  EXPECT_TRUE(run->timed_out);
  expect_signal(run->termination, SIGKILL);
  // On a slow machine the time-out may come before the shell printed its
  // pid; the list of our children shows it gone either way.
  EXPECT_EQ(our_children(), before) << run->stdout_text;
}

TEST(RunProcess, EndsWhenTheChildEndsThoughAGrandchildHoldsThePipes) {
  // Neither the grandchild's end nor the time-out is near.
  auto start = Clock::now();
  // What the child wrote before its end must be in the result although the pipe never closed; the
  // pid in it is used to end the grandchild.
  auto run = run_process(sh(kLongSleep + " & echo $!"), std::chrono::minutes(5));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_LT(Clock::now() - start, kHangLimit);
  EXPECT_FALSE(run->timed_out);
  expect_exit(run->termination, 0);
  ::kill(std::stoi(run->stdout_text), SIGKILL);
}

}  // namespace
}  // namespace pexora::platform
