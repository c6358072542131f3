/*
 * Drives the traffic, status and notification emitters against a fake HTTP controller and a fake
 * shell that records what they send. A polling emitter is configured, started and stopped; in
 * between, its loop reads the controller's totals and emits events, which the tests read back
 * through an event log. The shell, the core manager and the emitters behind the commands are
 * shared by the whole process, so tests look only at events newer than their own start and put
 * back what they change. Loops run beside the test body, so tests wait for a condition with a
 * helper and share atomics with the handlers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/app_handle.h"
#include "commands/core/core_commands.h"
#include "commands/events/event_commands.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "events/notification.h"
#include "events/status.h"
#include "events/traffic.h"
#include "shell/fake_shell.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/page_text.h"
#include "support/wait.h"

namespace pexora::events {
namespace {

using namespace std::chrono_literals;
using test_support::closed_base_url;
using test_support::FakeController;
using test_support::LogCapture;

// The application handle can be set once per process; every test reads the
// events emitted after it began.
std::shared_ptr<shell::FakeShell> fake_shell() {
  // The handle is created by whichever test comes first, so the tests can run alone or in any
  // order.
  if (!app::app_handle()) app::set_app_handle(std::make_shared<shell::FakeShell>());
  return std::dynamic_pointer_cast<shell::FakeShell>(app::app_handle());
}

// A view of the shared shell's events from the moment of construction. Build it before the action
// under test: whatever was sent earlier is skipped.
class EventLog {
 public:
  EventLog() : shell_(fake_shell()), start_(shell_->events().size()) {}
  std::vector<nlohmann::json> of(std::string_view name) const {
    std::vector<nlohmann::json> out;
    // The list is fetched once, so the bound and the index refer to the same state while a loop
    // may still be adding events.
    auto all = shell_->events();
    for (std::size_t i = start_; i < all.size(); ++i) {
      if (all[i].name == name) out.push_back(all[i].payload);
    }
    return out;
  }
  template <typename Pred>
  bool wait(Pred pred) const {
    return test_support::eventually(pred);
  }
  // Waits for at least n, not exactly n, because a running loop can pass the number between two
  // checks.
  bool wait_count(std::string_view name, std::size_t n) const {
    return wait([&] { return of(name).size() >= n; });
  }

 private:
  // Must stay declared before `start_`: members are initialised in declaration order, and `start_`
  // is computed through this pointer.
  std::shared_ptr<shell::FakeShell> shell_;
  std::size_t start_;
};

// One entry of the controller's connection list.
constexpr const char* kConnection =
    R"({"id":"c","metadata":{"network":"tcp","type":"HTTP","sourceIP":"1.1.1.1",)"
    R"("destinationIP":"2.2.2.2","sourcePort":"1","destinationPort":"443"},"upload":1,)"
    R"("download":2,"start":"t","chains":["DIRECT"],"rule":"MATCH","rulePayload":""})";

// A negative count leaves the `connections` key out altogether, while 0 writes an empty array.
// With 2 the same entry appears twice, joined by one comma.
std::string totals_body(std::uint64_t up, std::uint64_t down, int connections = -1) {
  std::string list;
  if (connections >= 0) {
    list = R"(,"connections":[)";
    for (int i = 0; i < connections; ++i) list += std::string(i ? "," : "") + kConnection;
    list += "]";
  }
  return fmt::format(R"({{"uploadTotal":{},"downloadTotal":{}{}}})", up, down, list);
}

// With a URL of its own the emitter does not follow the core manager's endpoint, so tests using
// this do not depend on that shared state.
EmitterConfig explicit_config(const std::string& url, std::uint64_t interval_ms = 5) {
  return EmitterConfig{url, std::nullopt, interval_ms};
}

// The loops of these tests may poll as fast as their intervals say.
constexpr std::chrono::milliseconds kTestFloor{1};

// ---- speeds and samples ----

TEST(TrafficSpeed, DeltaOverElapsedIsTruncatedAndSaturated) {
  // The last row divides the largest total by a nanosecond. The quotient is far beyond 64 bits and
  // has to stop at the maximum. Zero elapsed time gives 0 instead of a division by zero.
  struct Case {
    std::uint64_t prev, cur;
    double secs;
    std::uint64_t want;
  } cases[] = {
      {100, 350, 1.0, 250},
      {0, 10, 3.0, 3},    // the fraction is dropped
      {500, 20, 1.0, 0},  // a restarted core's smaller total: no wrap-around
      {0, 100, 0.0, 0},
      {0, std::numeric_limits<std::uint64_t>::max(), 1e-9,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speed_of(c.prev, c.cur, c.secs), c.want) << c.prev << "->" << c.cur;
  }
}

using Speeds = std::pair<std::uint64_t, std::uint64_t>;

// The clock is a lambda reading `t` by reference, so moving `t` moves the emitter's time. After 2
// s the upload speed is (300 - 100) / 2 = 100 and the download speed (1600 - 1000) / 2 = 300.
TEST(TrafficSample, FirstSampleIsZeroAndLaterOnesUseTheInjectedClock) {
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  TrafficEmitter emitter([&t] { return t; });
  EXPECT_EQ(emitter.record_sample(100, 1000), Speeds(0, 0));
  t += 2s;
  EXPECT_EQ(emitter.record_sample(300, 1600), Speeds(100, 300));
  t -= 1s;  // a clock that reads earlier counts no time
  EXPECT_EQ(emitter.record_sample(900, 1900), Speeds(0, 0));
}

// ---- traffic loop ----

TEST(TrafficEmitterLoop, EmitsSpeedsBetweenCyclesAndZerosWhileDown) {
  FakeController fake;
  std::atomic<int> n{0};
  fake.on("GET /connections", [&](const httplib::Request&, httplib::Response& res) {
    // Requests are numbered from 0: the first two answer totals of 100 and 200, the third fails,
    // and the fourth answers 400. The events come out in the same order, which is why the checks
    // below can use fixed indexes.
    const int i = n++;
    if (i == 2) {
      res.status = 500;  // one bad reply in between
      return;
    }
    res.set_content(totals_body(100u * static_cast<unsigned>(i + 1), 7), "application/json");
  });
  EventLog events;
  LogCapture logs;
  TrafficEmitter emitter({}, kTestFloor);
  emitter.configure(explicit_config(fake.base_url()));
  emitter.start();
  ASSERT_TRUE(events.wait_count(kTrafficUpdate, 4));
  emitter.stop();
  auto got = events.of(kTrafficUpdate);
  EXPECT_EQ(got[0]["upload_speed"], 0);
  EXPECT_EQ(got[0]["upload_total"], 100);
  EXPECT_EQ(got[0]["download_total"], 7);
  // The loop runs on the real clock here, so the speed can only be known to be positive, not its
  // exact value.
  EXPECT_GT(got[1]["upload_speed"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(got[1]["download_speed"], 0);
  // A failed poll emits an event of zeros, totals included, instead of repeating the last known
  // totals.
  for (const char* key : {"upload_speed", "download_speed", "upload_total", "download_total"}) {
    EXPECT_EQ(got[2][key], 0) << key;
  }
  EXPECT_EQ(got[3]["upload_total"], 400);
  EXPECT_TRUE(logs.any_contains("Failed to get traffic data: "));
  // The bound is of the size of a Unix time in milliseconds, so a timestamp in seconds would fail.
  EXPECT_GT(got[0]["timestamp"].get<std::int64_t>(), 1'600'000'000'000);
}

// Counts how many requests are being answered at the same moment. One loop sends its requests one
// after another, so a peak above 1 would reveal a second loop left over from a repeated start or a
// reconfiguration.
TEST(TrafficEmitterLoop, OneLoopWhateverTheOrderOfStartStopAndConfigure) {
  FakeController fake;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> requests{0};
  fake.on("GET /connections", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++in_flight;
    // Raises the recorded peak without a lock. When the exchange fails, `seen` is reloaded with
    // the current peak and the comparison is made again, so a lower value never replaces a higher
    // one.
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    ++requests;
    // Holds each request open for longer than the 1 ms interval, so that two loops would be likely
    // to overlap.
    std::this_thread::sleep_for(3ms);
    --in_flight;
    res.set_content(totals_body(1, 1), "application/json");
  });
  LogCapture logs;
  TrafficEmitter emitter({}, kTestFloor);
  emitter.configure(explicit_config(fake.base_url(), 1));
  emitter.start();
  emitter.start();
  emitter.configure(explicit_config(fake.base_url(), 1));
  emitter.stop();
  emitter.start();
  emitter.start();
  EXPECT_TRUE(emitter.is_running());
  // Enough cycles for a second loop to show itself.
  const int before = requests.load();
  EXPECT_TRUE(test_support::eventually([&] { return requests.load() >= before + 10; }));
  emitter.stop();
  EXPECT_FALSE(emitter.is_running());
  // The loop's requests are synchronous, so none can still be on its way.
  const int after_stop = requests.load();
  // Many intervals of 1 ms fit into this pause, so a loop that had survived the stop would be seen
  // in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(requests.load(), after_stop);
  EXPECT_GT(after_stop, 0);
  EXPECT_EQ(max_in_flight.load(), 1);
  EXPECT_TRUE(logs.contains("Traffic emitter already running"));
}

TEST(TrafficEmitterLoop, FollowsTheControllerOfTheLastStartWithoutLoggingTheSecret) {
  FakeController first;
  FakeController second;
  first.reply("GET /connections", 200, totals_body(1, 1));
  second.reply("GET /connections", 200, totals_body(2, 2));
  auto manager = core::core_manager();
  manager->set_api_endpoint(first.base_url(), "first-secret");
  LogCapture logs;
  EventLog events;
  TrafficEmitter emitter({}, kTestFloor);
  // With neither URL nor secret set, the emitter takes both from the core manager. It has to look
  // them up again while running, because the endpoint changes below without a restart or a new
  // configuration.
  emitter.configure(EmitterConfig{std::nullopt, std::nullopt, 5});
  emitter.start();
  ASSERT_TRUE(events.wait([&] { return first.count("GET", "/connections") > 0; }));
  manager->set_api_endpoint(second.base_url(), "second-secret");
  ASSERT_TRUE(events.wait([&] { return second.count("GET", "/connections") > 0; }));
  emitter.stop();
  EXPECT_EQ(first.requests().front().authorization, "Bearer first-secret");
  EXPECT_EQ(second.requests().front().authorization, "Bearer second-secret");
  // Both secrets contain this word, so one search covers them both.
  EXPECT_FALSE(logs.any_contains("secret"));
  // The manager is shared by the process; without this, later tests would inherit an endpoint
  // whose server is gone.
  manager->set_api_endpoint(std::string(core::kDefaultControllerBaseUrl), std::nullopt);
}

TEST(TrafficEmitOnce, RejectsWithoutEmittingWhileDownAndEmitsWhatItReturns) {
  EventLog events;
  TrafficEmitter emitter;
  // Nothing answers at this address, so the request itself fails. Unlike the loop, a single
  // emission then returns the error and sends no event of zeros.
  emitter.configure(explicit_config(closed_base_url()));
  auto down = emitter.emit_once();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("Failed to get traffic data: ")) << down.error();
  EXPECT_TRUE(events.of(kTrafficUpdate).empty());

  FakeController fake;
  fake.reply("GET /connections", 200, totals_body(5, 6));
  emitter.configure(explicit_config(fake.base_url()));
  auto up = emitter.emit_once();
  ASSERT_TRUE(up);
  ASSERT_EQ(events.of(kTrafficUpdate).size(), 1u);
  // Going through text turns the result into the same JSON type as the stored payload, so the two
  // are compared by content and not by key order.
  EXPECT_EQ(events.of(kTrafficUpdate)[0], nlohmann::json::parse(to_json(*up).dump()));
  EXPECT_EQ(up->upload_total, 5u);
}

// The process's shell runs hook before it takes each event, while this lives.
class EmitHook {
 public:
  explicit EmitHook(shell::FakeShell::EmitHook hook) { fake_shell()->on_emit(std::move(hook)); }
  // Hooks capture locals of their test by reference. Left installed in the shared shell, one would
  // be called after those locals are gone.
  ~EmitHook() { fake_shell()->on_emit(nullptr); }
  // A copy's destructor would clear the hook while the original still counts on it.
  EmitHook(const EmitHook&) = delete;
  EmitHook& operator=(const EmitHook&) = delete;
};

TEST(EmissionFailures, CarryTheShellsOwnText) {
  LogCapture logs;
  FakeController fake;
  std::atomic<bool> up{true};
  fake.on("GET /connections", [&](const httplib::Request&, httplib::Response& res) {
    if (up) {
      res.set_content(totals_body(1, 1), "application/json");
    } else {
      res.status = 500;
    }
  });
  // A shell that delivers no event, with its own reason.
  EmitHook refuse(
      [](std::string_view, const shell::Json&) { throw std::runtime_error("no window took it"); });
  TrafficEmitter traffic({}, kTestFloor);
  traffic.configure(explicit_config(fake.base_url()));
  auto once = traffic.emit_once();
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), "Failed to emit traffic event: no window took it");
  // The same failure has to be logged by the loop, which has no caller to return it to. It must
  // also keep polling afterwards, or the event of zeros below would never be tried.
  traffic.start();
  ASSERT_TRUE(test_support::eventually(
      [&] { return logs.contains("Failed to emit traffic event: no window took it"); }));
  // From here on the controller answers 500, which moves the running loop from the normal event to
  // the one with zeros.
  up = false;
  ASSERT_TRUE(test_support::eventually(
      [&] { return logs.contains("Failed to emit zero traffic event: no window took it"); }));
  traffic.stop();

  // Log events are sent only while notifications are started, so without this call the hook would
  // never be reached.
  commands::start_notification_events();
  commands::emit_log("info", "x");
  commands::stop_notification_events();
  EXPECT_TRUE(logs.contains("Failed to emit log event: no window took it"));
  EXPECT_FALSE(logs.any_contains("AppHandle not initialized"));
}

TEST(TrafficEmitOnce, TheEventLeavesBeforeTheNextSampleIsTaken) {
  // The first emission is held up in the shell; a second call meanwhile
  // waits, so its event cannot overtake the first.
  FakeController fake;
  std::atomic<std::uint64_t> total{100};
  fake.on("GET /connections", [&](const httplib::Request&, httplib::Response& res) {
    // `fetch_add` returns the value before the addition, so the first request sees 100 and the
    // second 200.
    res.set_content(totals_body(total.fetch_add(100), 0), "application/json");
  });
  EventLog events;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  EmitHook hold_first([&](std::string_view, const shell::Json&) {
    // `exchange` returns the old value, so only the first emission finds false and waits; later
    // ones pass straight through.
    if (!held.exchange(true)) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
  });
  TrafficEmitter emitter({}, kTestFloor);
  emitter.configure(explicit_config(fake.base_url()));
  // The launch policy matters: a deferred call would not run before `get()`, and the wait for
  // `held` would time out.
  auto first = std::async(std::launch::async, [&] { return emitter.emit_once(); });
  // The second call may start only once the first is inside the shell; otherwise it would be open
  // which of them takes the first sample.
  ASSERT_TRUE(test_support::eventually([&] { return held.load(); }));
  auto second = std::async(std::launch::async, [&] { return emitter.emit_once(); });
  // The second call has read its totals and waits for the sample step.
  ASSERT_TRUE(test_support::eventually([&] { return fake.count("GET", "/connections") == 2; }));
  release = true;
  ASSERT_TRUE(first.get());
  auto later = second.get();
  ASSERT_TRUE(later);
  std::vector<std::uint64_t> sent;
  for (const auto& e : events.of(kTrafficUpdate)) sent.push_back(e["upload_total"]);
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{100, 200}));
  EXPECT_GT(later->upload_speed, 0u) << "measured against the first sample";
}

// ---- status loop ----

// A controller whose health and connection count the test sets.
struct StatusFixture : ::testing::Test {
  // Health and the connection list are answered separately. Lists are served even while `core_up`
  // is false, so `cycles` goes on counting polls during a simulated crash.
  StatusFixture() {
    fake.on("GET /version", [this](const httplib::Request&, httplib::Response& res) {
      if (core_up) {
        res.set_content(R"({"version":"v1"})", "application/json");
      } else {
        res.status = 503;
      }
    });
    fake.on("GET /connections", [this](const httplib::Request&, httplib::Response& res) {
      ++cycles;
      res.set_content(totals_body(11, 22, connections.load()), "application/json");
    });
  }
  // Replaces the restart and the stop query with the test's own, so no real core is touched. The
  // emitter is built directly in the caller's variable, without a move.
  StatusEmitter make(std::function<std::expected<void, px::AppError>()> restarter,
                     bool on_purpose = false) {
    StatusEmitter::Collaborators c;
    c.restarter = std::move(restarter);
    c.stopped_on_purpose = [on_purpose] { return on_purpose; };
    c.min_interval = kTestFloor;
    return StatusEmitter(std::move(c));
  }
  void start(StatusEmitter& e) {
    e.configure(explicit_config(fake.base_url(), 2));
    e.start();
  }
  // Counts from the current number of polls. Asking for 2 or more ensures that one full cycle has
  // seen a value set just before: the loop sends its next request only when it is done with the
  // previous answer.
  bool wait_cycles(int more) {
    const int target = cycles.load() + more;
    return log.wait([&] { return cycles.load() >= target; });
  }

  FakeController fake;
  // The handlers read these while the test body changes them, hence the atomics.
  std::atomic<bool> core_up{true};
  std::atomic<int> connections{0};
  std::atomic<int> cycles{0};
  EventLog log;
};

TEST_F(StatusFixture, ReportsTheCoreComingUpOnceAndConnectionCountChangesOnly) {
  StatusEmitter emitter = make([] { return std::expected<void, px::AppError>{}; });
  start(emitter);
  ASSERT_TRUE(log.wait_count(kCoreStatusChange, 1));
  // The count starts at 0, so the steps 3, 3, 5 give two change events: the repeated 3 sends
  // nothing.
  for (int count : {3, 3, 5}) {
    connections = count;
    ASSERT_TRUE(wait_cycles(2));
  }
  emitter.stop();
  auto status = log.of(kCoreStatusChange);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["coreRunning"], true);
  EXPECT_EQ(status[0]["connected"], true);
  EXPECT_TRUE(status[0]["currentNode"].is_null());
  EXPECT_TRUE(status[0]["latency"].is_null());
  EXPECT_EQ(status[0]["mode"], "rule");
  auto changes = log.of(kConnectionChange);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0],
            nlohmann::json::parse(R"({"active_count":3,"upload_total":11,"download_total":22})"));
  EXPECT_EQ(changes[1]["active_count"], 5);
  // The last count outlives the stop, and this is what keeps the second start below from sending 5
  // again.
  EXPECT_EQ(emitter.last_connection_count(), 5u);

  // A restart of the emitter does not resend an unchanged count.
  start(emitter);
  ASSERT_TRUE(wait_cycles(2));
  emitter.stop();
  EXPECT_EQ(log.of(kConnectionChange).size(), 2u);
}

// A crash is a core last recorded as running that no longer answers its health check. It is
// reported once and followed by one restart attempt, and a second event tells how that went:
// running again, or still down.
TEST_F(StatusFixture, CrashIsReportedAndRestartedOrReportedAsFailed) {
  struct Case {
    bool restart_ok;
    std::vector<bool> want;  // coreRunning of the events after the crash
  } cases[] = {{true, {false, true}}, {false, {false, false}}};
  for (const Case& c : cases) {
    EventLog events;
    LogCapture logs;
    std::atomic<int> restarts{0};
    StatusEmitter emitter = make([&]() -> std::expected<void, px::AppError> {
      ++restarts;
      if (!c.restart_ok) return std::unexpected(px::AppError::e3003("limit reached"));
      // Makes the next health checks succeed, as a restarted core would.
      core_up = true;
      return {};
    });
    emitter.announce_core_status(true);  // as after a start command
    // Set before the loop starts, so its first check already finds the core down while the record
    // says running.
    core_up = false;
    start(emitter);
    ASSERT_TRUE(events.wait([&] { return restarts.load() == 1; }));
    ASSERT_TRUE(wait_cycles(3));
    emitter.stop();
    std::vector<bool> got;
    auto all = events.of(kCoreStatusChange);
    // Starts at 1 because event 0 is the announcement made by the test itself.
    for (std::size_t i = 1; i < all.size(); ++i) got.push_back(all[i]["coreRunning"]);
    EXPECT_EQ(got, c.want) << c.restart_ok;
    EXPECT_EQ(restarts.load(), 1) << "later silent cycles restart nothing";
    EXPECT_TRUE(logs.contains("[StatusEmitter] Core crashed! Attempting auto-restart..."));
    EXPECT_EQ(logs.contains("[StatusEmitter] Core auto-restarted successfully"), c.restart_ok);
    EXPECT_EQ(logs.any_contains("[StatusEmitter] Core auto-restart failed: "), !c.restart_ok);
    EXPECT_EQ(emitter.last_core_running(), c.restart_ok);
    // The fixture is shared by both cases, and the failed restart leaves the core down.
    core_up = true;
  }
}

// There are two ways to recognise a wanted stop. Either the stop was announced, so the record
// already says down and nothing has changed, or the record still says running but the manager
// reports that it stopped the core itself.
TEST_F(StatusFixture, ACoreStoppedOnPurposeIsNoCrash) {
  struct Case {
    bool announced_stop;   // the stop command recorded the stop
    bool manager_stopped;  // the manager stopped the core (announcement pending)
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    EventLog events;
    std::atomic<int> restarts{0};
    StatusEmitter emitter = make(
        [&] {
          ++restarts;
          return std::expected<void, px::AppError>{};
        },
        c.manager_stopped);
    emitter.announce_core_status(true);
    core_up = false;
    if (c.announced_stop) emitter.announce_core_status(false);
    start(emitter);
    ASSERT_TRUE(wait_cycles(3));
    emitter.stop();
    EXPECT_EQ(restarts.load(), 0);
    // An announced stop gives two events, the start and the stop, both from the test. A pending
    // one leaves only the start, since the loop adds none.
    EXPECT_EQ(events.of(kCoreStatusChange).size(), c.announced_stop ? 2u : 1u);
    // A pending stop is left to the command's announcement.
    EXPECT_EQ(emitter.last_core_running(), !c.announced_stop);
    core_up = true;
  }
}

// The commands go through the process-wide emitter. If they bypassed its record, its loop would
// later take a commanded stop for a crash.
TEST(StatusAnnouncer, CoreCommandsRecordTheirChangesInTheStatusEmitter) {
  EventLog events;
  commands::emit_core_status_event(true);
  EXPECT_TRUE(StatusEmitter::instance().last_core_running());
  commands::emit_core_status_event(false);
  EXPECT_FALSE(StatusEmitter::instance().last_core_running());
  auto got = events.of(kCoreStatusChange);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["coreRunning"], true);
  EXPECT_EQ(got[1]["connected"], false);
}

TEST(StatusAnnouncer, TheEventGoesOutFirstAndAFailureIsLoggedWithItsOwnText) {
  LogCapture logs;
  const StatusEmitter* self = nullptr;
  // Holds what the emitter's record said during the emission. It must still be false there, as the
  // record is written only after the event has gone out.
  std::vector<bool> state_at_emission;
  StatusEmitter::Collaborators c;
  c.emit = [&](std::string_view event,
               const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
    EXPECT_EQ(event, kCoreStatusChange);
    EXPECT_EQ(payload["coreRunning"], true);
    state_at_emission.push_back(self->last_core_running());
    return std::unexpected(std::string("no window took the event"));
  };
  StatusEmitter emitter(std::move(c));
  // The lambda needs the emitter's address before the emitter exists, so it reads this pointer
  // later, when the announcement calls it.
  self = &emitter;
  emitter.announce_core_status(true);
  EXPECT_EQ(state_at_emission, std::vector<bool>{false});
  EXPECT_TRUE(emitter.last_core_running()) << "written although the event was lost";
  EXPECT_TRUE(logs.contains("Failed to emit core status event: no window took the event"));
}

TEST(StatusEventText, DebugFormShowsEveryField) {
  StatusEvent e = status_event(true);
  // Replaces the event's own timestamp with a fixed one, so that both texts can be compared
  // exactly.
  e.timestamp = 42;
  EXPECT_EQ(debug_string(e),
            "StatusEvent { core_running: true, connected: true, current_node: None, latency: "
            "None, mode: \"rule\", timestamp: 42 }");
  EXPECT_EQ(
      to_json(e).dump(),
      R"({"coreRunning":true,"connected":true,"currentNode":null,"latency":null,"mode":"rule","timestamp":42})");
}

// ---- notifications and commands ----

TEST(LogLevels, AreReadWithoutCaseAndDefaultToInfo) {
  // Both spellings of the warning level are known. Unknown names, `trace` among them, become Info,
  // and so does " error", because blanks are not trimmed.
  struct Case {
    const char* text;
    LogLevel want;
  } cases[] = {
      {"WARNING", LogLevel::Warn}, {"warn", LogLevel::Warn},   {"Debug", LogLevel::Debug},
      {"ERROR", LogLevel::Error},  {"Info", LogLevel::Info},   {"trace", LogLevel::Info},
      {"", LogLevel::Info},        {" error", LogLevel::Info}, {"verbose", LogLevel::Info}};
  for (const Case& c : cases) EXPECT_EQ(parse_log_level(c.text), c.want) << c.text;
}

// A repeated start only logs that the emitter is already running, and a repeated stop does
// nothing, so the stop message appears exactly once. The level is sent in its normalised form:
// WARNING arrives as `warn`.
TEST(NotificationCommands, EmitLogSendsOnlyWhileStarted) {
  EventLog events;
  LogCapture logs;
  commands::emit_log("info", "before");
  commands::start_notification_events();
  commands::start_notification_events();
  commands::emit_log("WARNING", "x");
  commands::stop_notification_events();
  commands::stop_notification_events();
  commands::emit_log("info", "after");
  auto got = events.of(kLogMessage);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["level"], "warn");
  EXPECT_EQ(got[0]["message"], "x");
  EXPECT_TRUE(got[0]["timestamp"].is_number_integer());
  EXPECT_TRUE(logs.contains("Notification emitter already running"));
  const std::vector<std::string> lines = logs.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Notification event emitter stopped"), 1);
}

TEST(NotificationCommands, FrontendMessageIsLoggedAtItsLevelWithItsSource) {
  LogCapture logs;
  // The braces check that the page's text is logged as data. Used as a format string, it would
  // lack an argument.
  commands::log_frontend_message("ERROR", "boom {}");
  commands::log_frontend_message("verbose", "plain");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].message, "boom {}");
  EXPECT_EQ(records[0].target, "pexora_lib::commands::events");
  EXPECT_EQ(records[0].fields["source"], "frontend");
  EXPECT_EQ(records[1].level, "INFO");
}

TEST(EmitterCommands, TrafficSettingsMergeAndStatusSettingsReplace) {
  commands::configure_traffic_events(500, "http://127.0.0.1:1", "s");
  // For traffic an absent value means "keep what is set", so this call changes nothing and the
  // next one changes only the interval.
  commands::configure_traffic_events(std::nullopt, std::nullopt, std::nullopt);
  commands::configure_traffic_events(700, std::nullopt, std::nullopt);
  EmitterConfig traffic = TrafficEmitter::instance().config();
  EXPECT_EQ(traffic.interval_ms, 700u);
  EXPECT_EQ(traffic.api_base_url, "http://127.0.0.1:1");
  EXPECT_EQ(traffic.api_secret, "s");

  commands::configure_status_events(std::nullopt, "http://127.0.0.1:1", "s");
  // For status each call replaces the whole configuration, so leaving out the URL and the secret
  // clears them.
  commands::configure_status_events(500, std::nullopt, std::nullopt);
  EmitterConfig status = StatusEmitter::instance().config();
  EXPECT_EQ(status.interval_ms, 500u);
  EXPECT_EQ(status.api_base_url, std::nullopt);  // follows the core's controller
  EXPECT_EQ(status.api_secret, std::nullopt);

  // Any interval is taken and kept as given; the loops hold their own floor.
  for (std::uint64_t any : {std::uint64_t{0}, std::uint64_t{99}, std::uint64_t{10'000'000'000'000},
                            std::numeric_limits<std::uint64_t>::max()}) {
    commands::configure_traffic_events(any, std::nullopt, std::nullopt);
    commands::configure_status_events(any, std::nullopt, std::nullopt);
    EXPECT_EQ(TrafficEmitter::instance().config().interval_ms, any);
    EXPECT_EQ(StatusEmitter::instance().config().interval_ms, any);
  }
  EXPECT_EQ(TrafficEmitter::instance().config().api_base_url, "http://127.0.0.1:1");
}

TEST(EmitterLoops, AnIntervalBelowTheFloorRunsAtTheFloor) {
  FakeController fake;
  std::atomic<int> polls{0};
  fake.on("GET /connections", [&](const httplib::Request&, httplib::Response& res) {
    ++polls;
    res.set_content(totals_body(1, 1), "application/json");
  });
  // Lets the status emitter's health check succeed, so it goes through its normal cycle.
  fake.answer_version();
  for (const char* which : {"traffic", "status"}) {
    SCOPED_TRACE(which);
    // Built without `kTestFloor`, so the default floor applies, which is the one being measured.
    TrafficEmitter traffic;
    StatusEmitter::Collaborators quiet;
    quiet.restarter = [] { return std::expected<void, px::AppError>{}; };
    quiet.stopped_on_purpose = [] { return false; };
    StatusEmitter status(std::move(quiet));
    // Both emitters share this base, so the same steps can check either of them.
    PollingEmitter& emitter = std::string_view(which) == "traffic"
                                  ? static_cast<PollingEmitter&>(traffic)
                                  : static_cast<PollingEmitter&>(status);
    for (std::uint64_t interval : {std::uint64_t{0}, std::uint64_t{1}}) {
      emitter.configure(explicit_config(fake.base_url(), interval));
      const int before = polls.load();
      const auto started = std::chrono::steady_clock::now();
      emitter.start();
      ASSERT_TRUE(test_support::eventually([&] { return polls.load() >= before + 3; }));
      emitter.stop();
      const auto took = std::chrono::steady_clock::now() - started;
      // No more rounds than floors fit into the time, however fast the machine.
      EXPECT_LE(polls.load() - before, took / kMinPollInterval + 1) << interval;
      EXPECT_EQ(emitter.config().interval_ms, interval);
    }
  }
}

TEST(EmitterCommands, AllEventsStartAndStopEveryEmitter) {
  // Nothing answers at these addresses, which shows that the running state does not depend on a
  // reachable controller.
  commands::configure_traffic_events(100, closed_base_url(), std::nullopt);
  commands::configure_status_events(100, closed_base_url(), std::nullopt);
  commands::start_all_events();
  EXPECT_TRUE(commands::get_traffic_events_status());
  EXPECT_TRUE(commands::get_status_events_status());
  EXPECT_TRUE(NotificationEmitter::instance().is_running());
  // These emitters live as long as the process, so loops left running would add events to the logs
  // of later tests.
  commands::stop_all_events();
  EXPECT_FALSE(commands::get_traffic_events_status());
  EXPECT_FALSE(commands::get_status_events_status());
  EXPECT_FALSE(NotificationEmitter::instance().is_running());
}

}  // namespace
}  // namespace pexora::events
