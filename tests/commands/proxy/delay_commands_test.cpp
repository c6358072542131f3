// The delay tests against a fake controller.
#include "commands/proxy/delay_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "core/api/proxies.h"
#include "core/manager.h"
#include "px/utils/runtime.h"
#include "state/app_state.h"
#include "support/fake_controller.h"
#include "support/page_text.h"
#include "support/peer_server.h"
#include "support/test_paths.h"

namespace pexora::commands {
namespace {

using namespace std::chrono_literals;
using app::Json;
using test_support::AimedController;
using test_support::closed_base_url;
using test_support::page_text;

// Records every "delay-result" the batch emits.
class EventRecorder {
 public:
  // The returned sink refers to this recorder, which must therefore outlive the batch. It locks
  // because a batch tests names concurrently and the recorder should not depend on which thread
  // delivers.
  DelayResultSink sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }
  // Returns a copy made under the lock, so callers can go through it while more events arrive.
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Counts events per name, which shows a name reported twice as well as one that was missed.
  std::map<std::string, int> count_by_name() const {
    std::map<std::string, int> out;
    for (const Json& e : events()) ++out[e["name"].get<std::string>()];
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

class DelayCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::ensure_test_paths(); }
  // Answers every GET /proxies/{name}/delay from the table (absent: 404,
  // -1: 504).
  void serve_delays(const std::map<std::string, int>& delays) {
    for (const auto& [name, delay] : delays) {
      // The handler stays registered after the loop and the caller's map are gone, so it carries
      // its own copy of the value.
      int d = delay;
      // Routes are registered under the plain name, although the request target carries it
      // percent-encoded twice. The unused "extra" key in the answer checks that unknown fields are
      // tolerated.
      fake_.on("GET /proxies/" + name + "/delay",
               [d](const httplib::Request&, httplib::Response& res) {
                 if (d == -1) {
                   res.status = 504;
                 } else {
                   res.set_content(R"({"delay":)" + std::to_string(d) + R"(,"extra":1})",
                                   "application/json");
                 }
               });
    }
  }
  // The command's batch, its results sent to events_.
  std::expected<Json, px::AppError> test_all(std::optional<std::string> group,
                                             std::optional<std::string> url,
                                             std::optional<std::uint32_t> timeout) {
    // The empty stop token has no source behind it, so a batch started here cannot be cancelled.
    return run_delay_batch(std::move(group), std::move(url), timeout, events_.sink(), {});
  }

  AimedController fake_;
  EventRecorder events_;
};

TEST_F(DelayCommandsTest, TestDelayAnswersTheDelayOrMinusOne) {
  serve_delays({{"a", 120}, {"z", 0}, {"slow", -1}});
  fake_.reply("GET /proxies/nodelay/delay", 200, R"({"other":5})");
  // Three different failures give -1: a 504, a name with no route (404) and an answer without a
  // delay field. A delay of 0 is passed on as 0.
  const std::pair<const char*, int> cases[] = {
      {"a", 120}, {"z", 0}, {"slow", -1}, {"unknown", -1}, {"nodelay", -1}};
  for (const auto& [name, delay] : cases) {
    auto out = test_delay(name, std::nullopt, std::nullopt);
    // A proxy that cannot be reached is still a successful command; the failure is carried in the
    // delay.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dump(), Json({{"name", name}, {"delay", delay}}).dump()) << name;
  }
  // The defaults used when neither URL nor time-out is given, with the URL encoded once as a query
  // value.
  EXPECT_EQ(fake_.count("GET",
                        "/proxies/a/delay?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"
                        "&timeout=5000"),
            1u);
  // Aims the commands at an address where nothing listens: a refused connection must give -1 as
  // well, and not an error.
  core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  EXPECT_EQ((*test_delay("a", std::nullopt, std::nullopt))["delay"], -1);
}

TEST_F(DelayCommandsTest, TestDelayEncodesNameAndUrlAndKeepsAnEmptyUrl) {
  serve_delays({{"HK 01/é", 9}});
  EXPECT_EQ((*test_delay("HK 01/é", std::string(""), 0u))["delay"], 9);
  // The name is encoded twice: the space becomes %20 and then %2520, the slash %2F and then %252F,
  // and the two bytes of é %25C3%25A9. An empty URL is sent as it is and not replaced by the
  // default, and a time-out of 0 stays 0.
  EXPECT_EQ(fake_.requests().back().target,
            "/proxies/HK%252001%252F%25C3%25A9/delay?url=&timeout=0");
}

TEST_F(DelayCommandsTest, NamesWithPercentSignsReachTheCoreIntact) {
  // Names that one decoding too many would change: %41 would turn into A, and x%2Fy into x/y. The
  // delays differ, so the answer shows which route was reached.
  const std::map<std::string, int> delays = {{"50%", 11}, {"%41", 12}, {"x%2Fy", 13},
                                             {"a b", 14}, {"a/b", 15}, {"香港 01", 16}};
  serve_delays(delays);
  for (const auto& [name, delay] : delays) {
    EXPECT_EQ((*test_delay(name, std::nullopt, std::nullopt))["delay"], delay) << name;
  }
}

// The core takes at most 32767 ms and answers 400 to more, as this one does.
TEST_F(DelayCommandsTest, ATimeoutBeyondTheCoresLimitIsClamped) {
  fake_.on("GET /proxies/a/delay", [](const httplib::Request& req, httplib::Response& res) {
    // Read as a 64-bit number, since the largest case would overflow a 32-bit int if it arrived
    // unclamped.
    if (std::stoll(req.get_param_value("timeout")) > 32767) {
      res.status = 400;
      res.set_content(R"({"message":"Body invalid"})", "application/json");
      return;
    }
    res.set_content(R"({"delay":7})", "application/json");
  });
  // 32767 and 32768 sit on both sides of the limit; the last value is the largest the parameter
  // can hold.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0u, "0"}, {32767u, "32767"}, {32768u, "32767"}, {60000u, "32767"}, {4294967295u, "32767"}};
  for (const auto& [timeout, sent] : cases) {
    EXPECT_EQ((*test_delay("a", std::string("u"), timeout))["delay"], 7) << timeout;
    EXPECT_EQ(fake_.requests().back().target,
              std::string("/proxies/a/delay?url=u&timeout=") + sent);
  }
}

TEST_F(DelayCommandsTest, BatchSortsCountsAndEmitsOncePerName) {
  // Five plain proxies and two groups. G lists a twice and has H, itself a group, as a member; H's
  // type is in lower case, and it must still count as a group.
  fake_.reply("GET /proxies", 200,
              R"({"proxies":{)"
              R"("a":{"name":"a","type":"ss","history":[]},)"
              R"("b":{"name":"b","type":"ss","history":[]},)"
              R"("c":{"name":"c","type":"ss","history":[]},)"
              R"("d":{"name":"d","type":"ss","history":[]},)"
              R"("z":{"name":"z","type":"ss","history":[]},)"
              R"("G":{"name":"G","type":"Selector","all":["a","a","H"],"history":[]},)"
              R"("H":{"name":"H","type":"urltest","all":["c"],"history":[]}}})");
  serve_delays({{"a", 120}, {"b", -1}, {"c", 80}, {"d", 120}, {"z", 0}, {"H", 30}});

  auto all = test_all(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  const Json& results = (*all)["results"];
  ASSERT_EQ(results.size(), 5u);  // groups are not tested
  std::vector<std::pair<std::string, int>> got;
  for (const Json& r : results) got.emplace_back(r["name"], r["delay"]);
  // Sorted by rising delay with failures last: 0, 80, 120, 120, -1. a and d tie at 120, so for
  // those two places only the delay is checked.
  EXPECT_EQ(got[0], (std::pair<std::string, int>{"z", 0}));
  EXPECT_EQ(got[1], (std::pair<std::string, int>{"c", 80}));
  EXPECT_EQ(got[2].second, 120);
  EXPECT_EQ(got[3].second, 120);
  EXPECT_EQ(got[4], (std::pair<std::string, int>{"b", -1}));
  // A delay of 0 counts as failed although it sorts first: c, a and d succeed, while z with 0 and
  // b with -1 fail.
  EXPECT_EQ((*all)["successCount"], 3);
  EXPECT_EQ((*all)["failedCount"], 2);
  EXPECT_EQ(events_.count_by_name(),
            (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"z", 1}}));

  // A group's members as listed: duplicates twice, member groups tested too.
  auto group = test_all(std::string("G"), std::string("http://t/x"), 3000u);
  ASSERT_TRUE(group);
  EXPECT_EQ((*group)["results"].dump(),
            R"([{"name":"H","delay":30},{"name":"a","delay":120},{"name":"a","delay":120}])");
  // The caller's URL and time-out must reach the member requests in place of the defaults.
  EXPECT_EQ(fake_.count("GET", "/proxies/H/delay?url=http%3A%2F%2Ft%2Fx&timeout=3000"), 1u);
  // Five events from the first batch and three from this one; the duplicate member is reported
  // twice.
  EXPECT_EQ(events_.events().size(), 8u);
}

TEST_F(DelayCommandsTest, NothingToTestAndListingFailure) {
  fake_.reply("GET /proxies", 200,
              R"({"proxies":{"G":{"name":"G","type":"Selector","history":[]}}})");
  // Three ways to have nothing to test: a listing with no plain proxy, a group without an "all"
  // list, and a group that is not listed. None of them is an error.
  for (std::optional<std::string> group :
       {std::optional<std::string>{}, std::optional<std::string>{"G"},
        std::optional<std::string>{"missing"}}) {
    auto out = test_all(group, std::nullopt, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dump(), R"({"results":[],"successCount":0,"failedCount":0})");
  }
  // Failing to fetch the listing is different from an empty one: it ends the batch with E3003
  // before any event.
  core::core_manager()->set_api_endpoint(closed_base_url(), std::nullopt);
  auto failed = test_all(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), px::ErrorCode::E3003);
  EXPECT_TRUE(events_.events().empty());
}

// Names that need encoding and a time-out beyond the core's limit, for the
// batch and the group test alike; the fake refuses what the core refuses.
TEST_F(DelayCommandsTest, BatchAndGroupReachTheCoreWithAnyNameAndTimeout) {
  const std::vector<std::string> names = {"50%", "%41", "a/b", "香港 01"};
  Json proxies = Json::object();
  for (const std::string& n : names) {
    proxies[n] = {{"name", n}, {"type", "ss"}, {"history", Json::array()}};
  }
  proxies["G%41"] = {
      {"name", "G%41"}, {"type", "Selector"}, {"all", names}, {"history", Json::array()}};
  fake_.reply("GET /proxies", 200, Json({{"proxies", proxies}}).dump());
  // Builds a handler that answers with the given body unless the time-out is above 32767. The
  // calls below ask for 60000, so they succeed only if it was lowered on the way.
  auto core_like = [](std::string answer) {
    return [answer](const httplib::Request& req, httplib::Response& res) {
      if (std::stoll(req.get_param_value("timeout")) > 32767) {
        res.status = 400;
        return;
      }
      res.set_content(answer, "application/json");
    };
  };
  for (const std::string& n : names)
    fake_.on("GET /proxies/" + n + "/delay", core_like(R"({"delay":5})"));
  fake_.on("GET /group/G%41/delay", core_like(R"({"50%":5,"%41":6})"));

  auto all = test_all(std::nullopt, std::nullopt, 60000u);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ((*all)["successCount"], names.size());
  EXPECT_EQ((*all)["failedCount"], 0);
  // Here the group's name is looked up in the listing and its members are requested one by one;
  // test_group_delay below sends a single request to the group's own route.
  auto members = test_all(std::string("G%41"), std::nullopt, 60000u);
  ASSERT_TRUE(members) << members.error().display();
  EXPECT_EQ((*members)["successCount"], names.size());

  auto group = test_group_delay("G%41", std::nullopt, 60000u);
  ASSERT_TRUE(group) << page_text(group.error());
  // The answer comes back ordered by name, not as the core sent it: % sorts before 5.
  EXPECT_EQ(group->dump(), R"({"%41":6,"50%":5})");
}

// A controller with more server threads than the batch may use, counting how
// many delay requests it holds at once. Each request is held until `gather`
// of them have been in flight together (or, when the batch never gets there,
// until a limit far beyond any load), so the overlap does not depend on how
// fast the machine is.
class CountingController {
 public:
  explicit CountingController(int gather) {
    std::string body = R"({"proxies":{)";
    for (int i = 0; i < kProxies; ++i) {
      // fmt_name returns the name with its JSON quotes, so it serves both as key and as value. The
      // last entry closes the two open objects instead of adding a comma.
      body += fmt_name(i) + R"(:{"name":)" + fmt_name(i) + R"(,"type":"ss","history":[]})";
      body += i + 1 < kProxies ? "," : "}}";
    }
    fake_.reply("GET /proxies", 200, body);
    for (int i = 0; i < kProxies; ++i) {
      fake_.on("GET /proxies/p" + std::to_string(i) + "/delay",
               [this, gather, i](const httplib::Request&, httplib::Response& res) {
                 {
                   std::unique_lock lock(mutex_);
                   // Counting and taking the peak happen under one lock, so two requests arriving
                   // together cannot both miss the new maximum.
                   max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
                   gathered_.notify_all();
                   // Waits on the peak and not on the current count: once `gather` has been
                   // reached, later requests pass straight through. With 25 proxies in tens the
                   // last five could not gather ten again. The wait releases the lock, which lets
                   // the others in.
                   gathered_.wait_for(lock, 20s, [&] { return max_in_flight_ >= gather; });
                   // Lowered before the answer is written, so the next request of the same worker
                   // cannot be counted together with this one.
                   --in_flight_;
                 }
                 // Every third proxy fails, so failures count against the bound too.
                 if (i % 3 == 0) {
                   res.status = 503;
                 } else {
                   res.set_content(R"({"delay":5})", "application/json");
                 }
               });
    }
  }
  // The totals of 25 results and 9 failures in the tests below follow from this number.
  static constexpr int kProxies = 25;
  static std::string fmt_name(int i) { return "\"p" + std::to_string(i) + "\""; }
  int max_in_flight() {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable gathered_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  // Last, so that it stops serving before the counters go.
  AimedController fake_{32};
};

TEST(DelayBatch, NeverMoreThanTenInFlight) {
  test_support::ensure_test_paths();
  EventRecorder events;
  CountingController controller(10);
  auto out = run_delay_batch(std::nullopt, std::nullopt, std::nullopt, events.sink(), {});
  ASSERT_TRUE(out);
  // A batch that ran fewer at once would sit out the hold and show a lower peak; one that ran more
  // could push the peak past ten.
  EXPECT_EQ(controller.max_in_flight(), 10);  // ten overlap, never more
  EXPECT_EQ((*out)["results"].size(), 25u);
  EXPECT_EQ((*out)["failedCount"], 9);  // p0, p3, ..., p24
  auto by_name = events.count_by_name();
  EXPECT_EQ(by_name.size(), 25u);
  for (const auto& [name, n] : by_name) EXPECT_EQ(n, 1) << name;
}

TEST(DelayBatch, EveryNameGetsItsResultWhenNoWorkerCanStart) {
  test_support::ensure_test_paths();
  EventRecorder events;
  // A gather of 1 is met by the first request itself, so none is held back even if they come one
  // at a time.
  CountingController controller(1);
  px::Runtime closed(1, 1);
  closed.shutdown();  // spawn refuses every task
  px::set_process_runtime(&closed);
  auto out = run_delay_batch(std::nullopt, std::nullopt, std::nullopt, events.sink(), {});
  // The process-wide pointer refers to a local object. It is reset before the first ASSERT, which
  // could otherwise leave the test with the pointer dangling.
  px::set_process_runtime(nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["results"].size(), 25u);
  EXPECT_EQ(events.count_by_name().size(), 25u);
  // Together with the 25 distinct names above, this means exactly one event for each.
  EXPECT_EQ(events.events().size(), 25u);
}

// A batch whose caller went away tests no more names and delivers nothing.
TEST(DelayBatch, ACancelledCallStopsTheBatch) {
  test_support::ensure_test_paths();
  EventRecorder events;
  CountingController controller(1);
  std::stop_source gone;
  // Stopped before the batch begins, so not one result may be delivered.
  gone.request_stop();
  auto out =
      run_delay_batch(std::nullopt, std::nullopt, std::nullopt, events.sink(), gone.get_token());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("Delay test cancelled"), std::string::npos)
      << out.error().text();
  EXPECT_TRUE(events.events().empty());

  // The command stops with its call.
  const app::CommandTable table = app::build_command_table();
  px::Runtime runtime(4, 2);
  app::Dispatcher dispatcher(table, runtime, std::make_shared<AppState>());
  // The same stopped token, passed through the dispatcher: it has to reach the batch, or the
  // command would run to its end and answer ok.
  auto answer =
      dispatcher.run(*app::find_command("test_all_delay"), Json::object(), gone.get_token());
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.value.dump().find("Delay test cancelled"), std::string::npos)
      << answer.value.dump();
}

// Cancelled while results come in: results that arrived but are not emitted
// yet stay unemitted, and the answer is the cancellation.
TEST(DelayBatch, ACallCancelledMidwayEmitsNothingMore) {
  test_support::ensure_test_paths();
  CountingController controller(1);
  std::stop_source gone;
  std::atomic<int> emitted{0};
  // The sink itself asks for the stop on the first event, which places the cancellation between
  // two deliveries without depending on timing.
  auto out = run_delay_batch(
      std::nullopt, std::nullopt, std::nullopt,
      [&](const Json&) {
        ++emitted;
        gone.request_stop();
      },
      gone.get_token());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("Delay test cancelled"), std::string::npos)
      << out.error().text();
  // Exactly one of the 25 possible events: the token must be looked at again before the next is
  // sent.
  EXPECT_EQ(emitted.load(), 1);
}

// Each delay request carries its own limit, the test's time-out plus a
// margin, in place of the controller client's: a core that stalls is given
// up at that limit, well before the client's own.
TEST_F(DelayCommandsTest, ARequestToAStalledCoreEndsAtItsOwnLimit) {
  // What the stalled handlers wait on. It is shared by pointer because the handlers live in the
  // fixture's controller, which outlasts the locals of this test.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  // Frees the handlers when the test is left by any path, a failed ASSERT included, so that they
  // do not stay blocked for up to 60 seconds. The flag is set under the lock so that a handler
  // about to sleep cannot miss it.
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() {
      std::lock_guard lock(hold->mutex);
      hold->released = true;
      hold->changed.notify_all();
    }
  } release{hold};
  const auto stall = [hold](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(hold->mutex);
    hold->changed.wait_for(lock, 60s, [&] { return hold->released; });
    res.set_content(R"({"delay":1})", "application/json");
  };
  fake_.on("GET /proxies/stalled/delay", stall);
  fake_.on("GET /group/Stalled/delay", stall);

  using Clock = std::chrono::steady_clock;
  // Both calls run at the same time, so the test takes about as long as the slower one and not the
  // sum. A time-out of 0 leaves just the margin to be measured.
  auto single = std::async(std::launch::async, [] {
    const auto start = Clock::now();
    auto out = test_delay("stalled", std::nullopt, 0u);
    return std::pair{std::move(out), Clock::now() - start};
  });
  auto group = std::async(std::launch::async, [] {
    const auto start = Clock::now();
    auto out = test_group_delay("Stalled", std::nullopt, 0u);
    return std::pair{std::move(out), Clock::now() - start};
  });
  auto [delay, delay_took] = single.get();
  ASSERT_TRUE(delay);
  // The two commands report a stall differently: a single test answers -1, while the group test
  // below fails with an error.
  EXPECT_EQ((*delay)["delay"], -1);
  EXPECT_GE(delay_took, 1000ms);  // 0 ms asked of the core, plus 1000
  EXPECT_LT(delay_took, core::api::kControllerRequestTimeout);
  auto [map, group_took] = group.get();
  ASSERT_FALSE(map);
  const std::string text = page_text(map.error());
  EXPECT_TRUE(text.starts_with("Group delay test failed: ")) << text;
  // Shows that the failure was the time limit and not, say, a refused connection, which would also
  // fail but prove nothing about the limit.
  EXPECT_NE(text.find("Timeout"), std::string::npos) << text;
  EXPECT_GE(group_took, 5000ms);  // 0 ms, plus 5000
  EXPECT_LT(group_took, core::api::kControllerRequestTimeout);
}

TEST_F(DelayCommandsTest, GroupDelayMapsTheCoresAnswer) {
  fake_.reply("GET /group/My G/delay", 200, R"({"a":12,"b":0})");
  auto out = test_group_delay("My G", std::nullopt, 3000u);
  ASSERT_TRUE(out) << page_text(out.error());
  EXPECT_EQ((*out)["a"], 12);
  EXPECT_EQ((*out)["b"], 0);
  // The group's name is encoded twice like a proxy's, so the space becomes %2520, while the URL is
  // encoded once.
  EXPECT_EQ(fake_.requests().back().target,
            "/group/My%2520G/delay?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=3000");

  // No member answered (504) and no such group (404): nothing measured.
  fake_.reply("GET /group/G/delay", 504, R"({"message":"Timeout"})");
  EXPECT_EQ(test_group_delay("G", std::nullopt, std::nullopt)->dump(), "{}");
  EXPECT_EQ(test_group_delay("unknown", std::nullopt, std::nullopt)->dump(), "{}");
  // A refusal is a failure, not an empty answer.
  for (int status : {400, 401, 500}) {
    // Replaces the answer of the same route on each pass. The message stays the same for the three
    // statuses, so the text checked below must come from the body and not from the status.
    fake_.reply("GET /group/R/delay", status, R"({"message":"Unauthorized"})");
    auto refused = test_group_delay("R", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused) << status;
    const std::string text = page_text(refused.error());
    // The status follows the fixed opening and the controller's own message ends the text; what
    // stands between them is left open.
    EXPECT_TRUE(text.starts_with(
                    fmt::format("Group delay test failed: the controller answered {} ", status)) &&
                text.ends_with(": Unauthorized"))
        << text;
  }

  // In a group's answer a negative delay makes the whole reply a failure, whereas the 0 of the
  // first case was accepted.
  fake_.reply("GET /group/N/delay", 200, R"({"a":-1})");
  auto bad = test_group_delay("N", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  const std::string text = page_text(bad.error());
  EXPECT_TRUE(text.starts_with("Group delay test failed: ")) << text;
  EXPECT_TRUE(events_.events().empty());
}

}  // namespace
}  // namespace pexora::commands
