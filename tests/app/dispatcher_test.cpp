#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_table.h"
#include "core/manager.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace pexora::app {
namespace {

// One answer of a call, as the page would receive it.
struct Answer {
  bool ok = false;
  std::string reply;  // the JSON text of a reply
  Json rejection;     // the value of a rejection
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : table_(build_command_table()), dispatcher_(table_, runtime_, state_) {}

  // Dispatches one call and waits for its answer; nullopt for an unknown name.
  std::optional<Answer> call(std::string name, Payload payload = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.resolver = Resolver(
        [promise](std::string text) {
          promise->set_value({true, text, {}});
        },
        [promise](Json v) {
          promise->set_value({false, {}, v});
        });
    if (!dispatcher_.invoke(std::move(c))) return std::nullopt;
    return future.get();
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  CommandTable table_;
  px::Runtime runtime_{4, 2};
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, InlineCommandsAnswerFixedValuesWhateverTheArguments) {
  for (const Payload& payload :
       {Payload{Json{{"x", 1}}}, Payload{Json::array()}, Payload{Json(nullptr)}, Payload{Json(42)},
        Payload{Json("x")}, Payload{RawBytes{{1, 2}}}}) {
    auto answer = call("get_version", payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->rejection;
    EXPECT_EQ(answer->reply, "\"1.0.0\"");
  }
  EXPECT_EQ(call("get_event_names", Json::array())->reply.front(), '{');
  EXPECT_EQ(call("get_auth_right_ui_variant")->reply, "1");
  EXPECT_EQ(call("get_event_names")->reply,
            R"({"connectionChange":"connection-change","coreStatusChange":"core-status-change",)"
            R"("errorOccurred":"error-occurred","logMessage":"log-message",)"
            R"("trafficUpdate":"traffic-update"})");
}

TEST_F(DispatcherTest, UnknownNamesAreReleasedUnanswered) {
  EXPECT_FALSE(call("GET_VERSION").has_value());
  EXPECT_FALSE(call("get_version ").has_value());
  EXPECT_EQ(unknown_command_text("get_version "), "Command get_version  not found");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheFirstUnreadableParameter) {
  struct Case {
    const char* command;
    Payload payload;
    const char* error;
  };
  const Case cases[] = {
      {"select_proxy", Json{{"group", "G"}},
       "invalid args `proxy` for command `select_proxy`: command select_proxy missing required "
       "key proxy"},
      {"login", Json::object(),
       "invalid args `email` for command `login`: command login missing required key email"},
      // A payload that is not an object holds no key: the first one read is missing.
      {"login", Json::array(),
       "invalid args `email` for command `login`: command login missing required key email"},
      {"select_proxy", Json::array(),
       "invalid args `group` for command `select_proxy`: command select_proxy missing required "
       "key group"},
      {"select_proxy", Json(nullptr),
       "invalid args `group` for command `select_proxy`: command select_proxy missing required "
       "key group"},
      {"save_window_state", Json("state"),
       "invalid args `state` for command `save_window_state`: command save_window_state "
       "missing required key state"},
      {"check_proxy", Json{{"host", "h"}, {"port", 70000}},
       "invalid args `port` for command `check_proxy`: invalid value: integer `70000`, expected "
       "u16"},
      {"check_proxy", Json{{"host", "h"}, {"port", -1}},
       "invalid args `port` for command `check_proxy`: invalid value: integer `-1`, expected u16"},
      {"test_delay", Json{{"name", "n"}, {"timeout", "5"}},
       "invalid args `timeout` for command `test_delay`: invalid type: string \"5\", expected u32"},
      {"check_coupon", Json{{"planId", 1.5}, {"code", "c"}},
       "invalid args `planId` for command `check_coupon`: invalid type: floating point `1.5`, "
       "expected i32"},
      {"check_coupon", Json{{"planId", 2147483648LL}, {"code", "c"}},
       "invalid args `planId` for command `check_coupon`: invalid value: integer `2147483648`, "
       "expected i32"},
      {"checkout_order", Json{{"tradeNo", "t"}, {"method", "1"}},
       "invalid args `method` for command `checkout_order`: invalid type: string \"1\", expected "
       "i32"},
      {"set_allowed_apps", Json{{"apps", Json::array({"a", 3})}},
       "invalid args `apps` for command `set_allowed_apps`: invalid type: integer `3`, expected a "
       "string"},
      {"toggle_tun_mode", Json{{"enable", nullptr}},
       "invalid args `enable` for command `toggle_tun_mode`: invalid type: null, expected a "
       "boolean"},
      {"save_window_state", Json{{"state", "x"}},
       "invalid args `state` for command `save_window_state`: invalid type: string \"x\", "
       "expected struct WindowState"},
      {"close_connection", RawBytes{{1}},
       "invalid args `id` for command `close_connection`: command close_connection expected a "
       "value for key id but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->rejection, c.error);
  }
}

std::string what_arrived(std::string name, std::optional<std::string> url,
                         std::optional<std::uint32_t> timeout) {
  return name + "|" + url.value_or("-") + "|" + (timeout ? std::to_string(*timeout) : "-");
}

TEST(DispatcherArguments, OptionalArgumentsMayBeMissingOrNull) {
  CommandTable table;
  table.registrar(Area::Proxy).bind<&what_arrived>("test_delay");
  px::Runtime runtime(1, 1);
  Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());
  auto index = *find_command("test_delay");
  struct Case {
    Json payload;
    const char* arrived;
  };
  const Case cases[] = {
      {Json{{"name", "n"}}, "n|-|-"},
      {Json{{"name", "n"}, {"timeout", nullptr}}, "n|-|-"},
      {Json{{"name", "n"}, {"url", nullptr}, {"timeout", 5000}}, "n|-|5000"},
      {Json{{"name", "n"}, {"url", "http://x"}, {"extra", true}}, "n|http://x|-"},
  };
  for (const Case& c : cases) {
    Outcome out = dispatcher.run(index, c.payload);
    ASSERT_TRUE(out.ok) << c.payload;
    EXPECT_EQ(out.value, c.arrived);
  }
  // Of a list the required key is missing, the optional ones are not given.
  Outcome listed = dispatcher.run(index, Json::array({"n", "http://x", 5}));
  ASSERT_FALSE(listed.ok);
  EXPECT_EQ(listed.value,
            "invalid args `name` for command `test_delay`: command test_delay missing required key "
            "name");
}

// A command that reads no key from the payload answers whatever comes; one
// that reads only optional keys takes a non-object payload as none given.
TEST_F(DispatcherTest, CommandsWithoutRequiredKeysTakeAnyPayload) {
  for (const Payload& payload :
       {Payload{Json::array()}, Payload{Json(nullptr)}, Payload{Json(7)}, Payload{RawBytes{}}}) {
    auto answer = call("get_traffic_stats", payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->rejection;
    EXPECT_EQ(answer->reply, R"({"upload":0,"download":0,"upload_speed":0,"download_speed":0})");
  }
}

TEST_F(DispatcherTest, ManagedStateIsNeverReadFromThePayload) {
  state_->set_connected(true);
  EXPECT_EQ(call("get_connection_status", Json{{"state", false}})->reply, "true");
  // save_window_state's "state" is a payload key.
  auto answer = call("save_window_state", Json::object());
  EXPECT_EQ(answer->rejection,
            "invalid args `state` for command `save_window_state`: command save_window_state "
            "missing required key state");
}

TEST_F(DispatcherTest, ABodyFailureRejectsWithTheRecordText) {
  // Refused before any file is read: an empty password protects nothing.
  auto answer =
      call("decrypt_diagnostic_file", Json{{"filePath", "missing.zip.enc"}, {"password", ""}});
  ASSERT_FALSE(answer->ok);
  ASSERT_TRUE(answer->rejection.is_string());
  Json record = Json::parse(answer->rejection.get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"code", "category", "message", "details", "timestamp"}));
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["category"], "runtime");
  EXPECT_EQ(record["message"], "运行时错误: Password must not be empty");
}

std::atomic<bool> g_release{false};
std::string slow_body(std::string id) {
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return id;
}
std::string fast_body(std::string host) {
  return host;
}
std::expected<void, px::AppError> throwing_body(std::string) {
  throw std::runtime_error("boom");
}

TEST(DispatcherTasks, CallsRunConcurrentlyAndAnswerInAnyOrder) {
  CommandTable table;
  table.registrar(Area::Connection).bind<&slow_body>("close_connection");
  table.registrar(Area::Connection).bind<&fast_body>("close_connections_by_host");
  px::Runtime runtime(4, 1);
  Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> both;
  auto record = [&](std::string text) {
    std::lock_guard lock(m);
    order.push_back(text);
    if (order.size() == 2) both.set_value();
  };
  auto reject = [&](Json v) { record("rejected: " + v.dump()); };
  dispatcher.invoke({"close_connection", Json{{"id", "slow"}}, "main", Resolver(record, reject)});
  dispatcher.invoke(
      {"close_connections_by_host", Json{{"host", "fast"}}, "main", Resolver(record, reject)});
  // The fast call answers while the slow one is still held.
  EXPECT_TRUE(pexora::test_support::eventually([&] {
    std::lock_guard lock(m);
    return !order.empty();
  }));
  g_release = true;
  both.get_future().wait();
  ASSERT_EQ(order.size(), 2U);
  EXPECT_EQ(order[0], "\"fast\"");
  EXPECT_EQ(order[1], "\"slow\"");
}

// The program's command table on a runtime with the program's own limits,
// the process runtime while it lives, and the time get_settings takes to
// answer among the calls a test keeps in flight.
class LoadedDispatcher {
 public:
  LoadedDispatcher() {
    test_support::ensure_test_paths();
    px::set_process_runtime(&runtime_);
    settings_time();  // the first read sets up the settings folder
  }
  ~LoadedDispatcher() {
    runtime_.shutdown();
    px::set_process_runtime(nullptr);
  }
  LoadedDispatcher(const LoadedDispatcher&) = delete;
  LoadedDispatcher& operator=(const LoadedDispatcher&) = delete;

  void invoke(std::string name, Json args, std::stop_token stop = {}) {
    auto done = [this, name](bool ok, std::string text) {
      std::lock_guard lock(m_);
      if (name == "get_settings") {
        settings_at_ = std::chrono::steady_clock::now();
      } else {
        answers_.push_back({ok, std::move(text), {}});
      }
      changed_.notify_all();
    };
    ASSERT_TRUE(
        dispatcher_.invoke({name, std::move(args), "main",
                            Resolver([done](std::string text) { done(true, std::move(text)); },
                                     [done](Json v) { done(false, v.dump()); }),
                            stop}));
  }

  // The quickest of up to five reads: one read on a loaded machine may lose
  // its thread for longer than the bound.
  std::chrono::steady_clock::duration quickest_settings_read() {
    auto quickest = settings_time();
    for (int i = 0; i < 4 && quickest >= std::chrono::milliseconds(100); ++i) {
      quickest = std::min(quickest, settings_time());
    }
    return quickest;
  }

  // The answers of the other calls so far, once there are `count` of them
  // (fewer when they do not come within the wait).
  std::vector<Answer> answers(std::size_t count = 0) {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() >= count; });
    return answers_;
  }

 private:
  std::chrono::steady_clock::duration settings_time() {
    std::unique_lock lock(m_);
    settings_at_.reset();
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    invoke("get_settings", Json::object());
    lock.lock();
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return settings_at_.has_value(); });
    return settings_at_ ? *settings_at_ - start : std::chrono::steady_clock::duration::max();
  }

  const CommandTable table_ = build_command_table();
  px::Runtime runtime_;  // the program's own limits
  Dispatcher dispatcher_{table_, runtime_, std::make_shared<AppState>()};
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
  std::optional<std::chrono::steady_clock::time_point> settings_at_;
};

// Commands that wait hold no worker: with as many long waits in flight as the
// pool has workers, an ordinary command still answers at once.
TEST(DispatcherTasks, WaitingCommandsLeaveTheWorkersToTheOthers) {
  test_support::ensure_test_paths();
  // Nothing listens there: every readiness poll fails and the wait goes on.
  core::core_manager()->set_api_endpoint(
      fmt::format("http://127.0.0.1:{}", test_support::free_loopback_port()), std::nullopt);
  LoadedDispatcher dispatcher;
  test_support::LogCapture log;
  const std::size_t waits = std::max<std::size_t>(32, px::Runtime::default_worker_limit());
  std::vector<std::stop_source> stops(waits);
  for (auto& stop : stops) {
    dispatcher.invoke("wait_api_ready", Json{{"timeoutMs", 3'600'000}}, stop.get_token());
  }
  ASSERT_TRUE(test_support::eventually([&] {
    std::size_t polls = 0;
    for (const auto& r : log.records()) polls += r.message.starts_with("[Core API] Health check");
    return polls >= waits;
  }));
  // Behind the waits every read would wait as long as they do (an hour).
  EXPECT_LT(dispatcher.quickest_settings_read(), std::chrono::milliseconds(100));
  EXPECT_TRUE(dispatcher.answers().empty());  // every wait was still in flight
  for (auto& stop : stops) stop.request_stop();
  EXPECT_EQ(dispatcher.answers(waits).size(), waits);
}

// A controller that holds every delay test until the test lets them go, as
// a core does whose proxies are slow.
class HeldDelays {
 public:
  explicit HeldDelays(int proxies) {
    Json listed = Json::object();
    for (int i = 0; i < proxies; ++i) {
      const std::string name = fmt::format("p{}", i);
      listed[name] = {{"name", name}, {"type", "ss"}, {"history", Json::array()}};
      controller_.on("GET /proxies/" + name + "/delay", [this](const httplib::Request&,
                                                               httplib::Response& res) {
        std::unique_lock lock(mutex_);
        ++held_;
        released_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
        --held_;
        res.set_content(R"({"delay":2000})", "application/json");
      });
    }
    controller_.reply("GET /proxies", 200, Json{{"proxies", listed}}.dump());
  }
  ~HeldDelays() { release(); }
  HeldDelays(const HeldDelays&) = delete;
  HeldDelays& operator=(const HeldDelays&) = delete;

  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::size_t listings() const { return controller_.count("GET", "/proxies"); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  int held_ = 0;
  bool released_ = false;
  // Last, so that it stops serving before the counters go; enough threads
  // for every test the batches may hold at once and the listings beside.
  test_support::AimedController controller_{256};
};

// A delay batch waits for its tests on the wait lane and its tests run on a
// lane of their own: with many batches of slow tests in flight, an ordinary
// command still answers at once, and every batch ends when its tests do.
TEST(DispatcherTasks, DelayBatchesLeaveTheWorkersToTheOthers) {
  constexpr std::size_t kBatches = 32;
  constexpr int kProxies = 10;
  test_support::ensure_test_paths();
  HeldDelays core(kProxies);
  LoadedDispatcher dispatcher;
  // Whatever fails, the held tests go before the runtime waits for them.
  struct ReleaseAtEnd {
    HeldDelays& core;
    ~ReleaseAtEnd() { core.release(); }
  } release_at_end{core};
  for (std::size_t i = 0; i < kBatches; ++i) {
    dispatcher.invoke("test_all_delay", Json{{"timeout", 30'000}});
  }
  const int in_flight = static_cast<int>(
      std::min<std::size_t>(kBatches * kProxies, px::Runtime::default_probe_limit()));
  ASSERT_TRUE(test_support::eventually([&] {
    return core.listings() == kBatches && core.held() >= in_flight;
  })) << core.listings()
      << " batches listed, " << core.held() << " tests held";
  EXPECT_LT(dispatcher.quickest_settings_read(), std::chrono::milliseconds(100));
  EXPECT_TRUE(dispatcher.answers().empty());  // every batch was still in flight

  core.release();
  const std::vector<Answer> answers = dispatcher.answers(kBatches);
  ASSERT_EQ(answers.size(), kBatches);
  for (const Answer& answer : answers) {
    ASSERT_TRUE(answer.ok) << answer.reply;
    EXPECT_EQ(Json::parse(answer.reply)["successCount"], kProxies);
  }
}

TEST(DispatcherTasks, AnEscapedExceptionBecomesARuntimeError) {
  CommandTable table;
  table.registrar(Area::Connection).bind<&throwing_body>("close_connection");
  px::Runtime runtime(1, 1);
  Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());
  Outcome out = dispatcher.run(*find_command("close_connection"), Json{{"id", "x"}});
  ASSERT_FALSE(out.ok);
  Json record = Json::parse(out.value.get<std::string>());
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["message"], "运行时错误: close_connection: boom");
}

}  // namespace
}  // namespace pexora::app
