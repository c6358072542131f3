#include "px/utils/race_fetch.h"

#include <httplib.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/peer_server.h"

namespace {

using namespace std::chrono_literals;
using px::http::Client;
using px::http::ClientOptions;
using px::http::RaceFetchOptions;
using px::http::RaceParser;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using px::http::mask_url_query;

constexpr std::string_view kRaceFetchLog = "px_utils::http";

// Ends a wait only when something hangs; never reached by a passing run.
constexpr auto kHangLimit = 30s;
// A body that stays unfinished for the whole test.
const std::string kEndless = "600000";
// A delay that keeps a slow answer slower than a prompt one even on a loaded
// machine, where a loopback answer may take a good part of a second.
constexpr int kSlowMs = 2000;

// A loopback server whose routes delay, fail or trickle their bodies, and
// which records what reached it and whether a trickled body was cut off.
//   /ok/<name>?ms=N&body=B     body B (default "ok:<name>") after N ms
//     &group=G&size=K          ... and not before K requests of group G came
//                              (any route may name a group)
//   /status/<code>             that status with body "status"
//   /trickle/<name>?ms=N       a chunked body, one byte every 20 ms for N ms
//   /silent/<name>             answers only when the server stops
//   /bytes                     a body with bytes that are not UTF-8
class RaceServer {
 public:
  RaceServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server_.set_keep_alive_max_count(100);
    server_.Get(R"(/ok/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int ms = req.has_param("ms") ? std::stoi(req.get_param_value("ms")) : 0;
      if (req.has_param("size")) {
        wait_for_group(req.get_param_value("group"), std::stoi(req.get_param_value("size")));
      }
      sleep_unless_stopping(std::chrono::milliseconds(ms));
      res.set_content(
          req.has_param("body") ? req.get_param_value("body") : "ok:" + std::string(req.matches[1]),
          "text/plain");
    });
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      if (res.status / 100 == 3) res.set_header("Location", "/ok/redirected");
      if (res.status != 204) res.set_content("status", "text/plain");
    });
    server_.Get(R"(/trickle/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::string name = req.matches[1];
      const int ms = req.has_param("ms") ? std::stoi(req.get_param_value("ms")) : 2000;
      auto until =
          std::make_shared<Clock::time_point>(Clock::now() + std::chrono::milliseconds(ms));
      // Not a type the server compresses, so every byte goes out at once.
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, until](std::size_t, httplib::DataSink& sink) {
            if (Clock::now() >= *until || stopping_) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(20ms);
            return sink.write("x", 1);
          },
          [this, name](bool success) {
            std::lock_guard lock(mutex_);
            trickle_outcome_[name] = success ? "completed" : "cut off";
          });
    });
    server_.Get(R"(/silent/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      sleep_unless_stopping(std::chrono::hours(1));
      res.set_content("late", "text/plain");
    });
    server_.Get("/bytes", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(std::string("a\xFF"
                                  "b",
                                  3),
                      "text/plain; charset=latin1");
    });
    pexora::test_support::use_peer_timeouts(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~RaceServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  RaceServer(const RaceServer&) = delete;
  RaceServer& operator=(const RaceServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  struct Hit {
    std::string path;  // with the query
    Clock::time_point at;
    std::string user_agent;
    std::string group;
  };
  std::vector<Hit> hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  int hit_count(std::string_view path_prefix) const {
    int n = 0;
    for (const Hit& h : hits()) n += h.path.starts_with(path_prefix) ? 1 : 0;
    return n;
  }
  // "completed", "cut off", or "" while the body is still being sent.
  std::string trickle_outcome(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = trickle_outcome_.find(name);
    return it == trickle_outcome_.end() ? "" : it->second;
  }
  std::string wait_trickle_outcome(const std::string& name,
                                   Clock::duration limit = kHangLimit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto outcome = trickle_outcome(name); !outcome.empty()) return outcome;
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

 private:
  void record(const httplib::Request& req) {
    std::string path = req.path;
    bool first = true;
    for (const auto& [k, v] : req.params) {
      path += (first ? "?" : "&") + k + "=" + v;
      first = false;
    }
    std::lock_guard lock(mutex_);
    hits_.push_back(
        Hit{path, Clock::now(), req.get_header_value("User-Agent"), req.get_param_value("group")});
  }
  void wait_for_group(const std::string& group, int size) {
    const auto arrived = [&] {
      std::lock_guard lock(mutex_);
      return std::count_if(hits_.begin(), hits_.end(),
                           [&](const Hit& h) { return h.group == group; }) >= size;
    };
    while (!arrived() && !stopping_) std::this_thread::sleep_for(5ms);
  }
  void sleep_unless_stopping(std::chrono::milliseconds total) {
    const auto until = Clock::now() + total;
    while (Clock::now() < until && !stopping_) std::this_thread::sleep_for(5ms);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Hit> hits_;
  std::map<std::string, std::string> trickle_outcome_;
};

std::shared_ptr<const RaceParser<std::string>> accept_all() {
  return std::make_shared<const RaceParser<std::string>>(
      [](std::string_view body) { return std::optional<std::string>(body); });
}

// Accepts bodies that start with "ok:".
std::shared_ptr<const RaceParser<std::string>> accept_ok() {
  return std::make_shared<const RaceParser<std::string>>(
      [](std::string_view body) -> std::optional<std::string> {
        if (!body.starts_with("ok:")) return std::nullopt;
        return std::string(body);
      });
}

// The default limit only ends a request that hangs.
RaceFetchOptions race(std::size_t batch = 0, std::chrono::milliseconds timeout = kHangLimit) {
  return RaceFetchOptions{timeout, batch, false};
}
RaceFetchOptions benchmark(std::size_t batch = 0, std::chrono::milliseconds timeout = kHangLimit) {
  return RaceFetchOptions{timeout, batch, true};
}

class RaceFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    log_ = pexora::test_support::capture_log_lines(std::string(kRaceFetchLog));
  }
  void TearDown() override { px::log::replace({}); }

  std::vector<std::string> lines() const { return log_->lines(); }

  RaceServer server_;
  Client client_{ClientOptions{}};
  std::shared_ptr<pexora::test_support::LineCaptureSink> log_;
};

TEST_F(RaceFetchTest, EmptyListGivesNothingAndSendsNothing) {
  const std::vector<std::string> urls;
  EXPECT_FALSE(px::http::race_fetch(client_, urls, race(), accept_all()));
  EXPECT_FALSE(px::http::race_fetch(client_, urls, benchmark(), accept_all()));
  EXPECT_THAT(server_.hits(), IsEmpty());
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(RaceFetchTest, RaceReturnsTheFirstBodyAndCutsOffTheRestOfItsBatch) {
  // The slow bodies never end on their own, so the call can only return early
  // by cutting them off.
  const std::vector<std::string> urls{server_.url("/trickle/slow1?ms=" + kEndless),
                                      server_.url("/ok/fast?ms=100"),
                                      server_.url("/trickle/slow2?ms=" + kEndless)};
  const auto started = Clock::now();
  const auto result = px::http::race_fetch(client_, urls, race(), accept_all());
  const auto took = Clock::now() - started;

  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, "ok:fast");
  EXPECT_EQ(result->url, urls[1]);
  EXPECT_GE(result->elapsed_ms, 100u);
  // Waiting for the slow servers would last until the call's time-out.
  EXPECT_LT(took, race().timeout) << "the call waits for the slow servers";
  EXPECT_LE(result->elapsed_ms,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // The losers' connections are closed, not left to run to their end.
  EXPECT_EQ(server_.wait_trickle_outcome("slow1"), "cut off");
  EXPECT_EQ(server_.wait_trickle_outcome("slow2"), "cut off");
  EXPECT_THAT(lines(),
              Contains("DEBUG [race_fetch] Request cancelled: " + mask_url_query(urls[0])));
  EXPECT_THAT(lines(),
              Contains("DEBUG [race_fetch] Request cancelled: " + mask_url_query(urls[2])));
  EXPECT_THAT(lines(),
              Contains(HasSubstr("DEBUG [race_fetch] Success: " + mask_url_query(urls[1]) + " (")));
}

TEST_F(RaceFetchTest, RaceRunsLaterBatchesOnlyAfterEveryFailureAndStopsAtTheWinner) {
  // Batches of 3, 3 and 1: the first fails entirely (one of them late), the
  // second holds the winner, the third is never asked. The winner answers
  // once its whole batch has arrived; the other one of it never answers.
  const std::vector<std::string> urls{
      server_.url("/status/404"),
      server_.url("/ok/late?ms=300&body=rejected"),
      server_.url("/status/500"),
      server_.url("/status/503?group=second"),
      server_.url("/ok/winner?group=second&size=3"),
      server_.url("/ok/other?group=second&ms=" + kEndless),
      server_.url("/ok/never"),
  };
  const auto result = px::http::race_fetch(client_, urls, race(3), accept_ok());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, "ok:winner");

  const auto hits = server_.hits();
  ASSERT_EQ(hits.size(), 6u);
  EXPECT_EQ(server_.hit_count("/ok/never"), 0);
  Clock::time_point first_batch_end{};
  Clock::time_point second_batch_start = Clock::time_point::max();
  for (const auto& hit : hits) {
    if (hit.path.starts_with("/ok/late")) first_batch_end = hit.at + 300ms;
    if (hit.path.starts_with("/status/503") || hit.path.starts_with("/ok/winner") ||
        hit.path.starts_with("/ok/other")) {
      second_batch_start = std::min(second_batch_start, hit.at);
    }
  }
  EXPECT_GE(second_batch_start, first_batch_end);
}

TEST_F(RaceFetchTest, BenchmarkTriesEveryBatchAndTakesTheFastestAcceptedBody) {
  const std::vector<std::string> urls{
      server_.url("/ok/slow?ms=" + std::to_string(kSlowMs)),
      server_.url("/status/500"),
      server_.url("/ok/rejected?body=no"),
      server_.url("/ok/fast?ms=20"),
      server_.url("/ok/fast?ms=20"),  // a repeated URL is requested again
  };
  const auto started = Clock::now();
  const auto result = px::http::race_fetch(client_, urls, benchmark(2), accept_ok());
  const auto took = Clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, "ok:fast");
  EXPECT_EQ(result->url, urls[3]);
  EXPECT_LT(result->elapsed_ms, static_cast<std::uint64_t>(kSlowMs));
  EXPECT_GE(took, std::chrono::milliseconds(kSlowMs)) << "benchmark mode waits for every URL";
  EXPECT_EQ(server_.hits().size(), 5u);
  EXPECT_EQ(server_.hit_count("/ok/fast"), 2);
  EXPECT_THAT(lines(),
              Contains(HasSubstr("DEBUG [benchmark_fetch] Success: " + mask_url_query(urls[0]))));
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("cancelled"))));
}

TEST_F(RaceFetchTest, BenchmarkPrefersTheFasterBodyEvenWhenItArrivesSecond) {
  // Two batches: the slow body arrives first (batch one), the 40 ms body
  // later (batch two); the faster one still wins.
  const std::vector<std::string> urls{server_.url("/ok/first?ms=" + std::to_string(kSlowMs)),
                                      server_.url("/ok/second?ms=40")};
  const auto result = px::http::race_fetch(client_, urls, benchmark(1), accept_ok());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, "ok:second");
}

TEST_F(RaceFetchTest, StatusesOutside2xxFailWithTheFailureLineAndRejectedBodiesAreSilent) {
  struct Case {
    std::string path;
    std::string failure;  // "" when the fetch itself succeeds
  } cases[] = {
      {"/status/302", "HTTP status 302 Found"},
      {"/status/404", "HTTP status 404 Not Found"},
      {"/status/500", "HTTP status 500 Internal Server Error"},
      {"/status/599", "HTTP status 599 <unknown status code>"},  // no standard phrase
      {"/status/200", ""},                                       // a 2xx body the parser rejects
      {"/status/204", ""},
  };
  for (const Case& c : cases) {
    const auto sink = pexora::test_support::capture_log_lines(std::string(kRaceFetchLog));
    const std::vector<std::string> urls{server_.url(c.path)};
    for (const bool bench : {false, true}) {
      const RaceFetchOptions options = bench ? benchmark() : race();
      EXPECT_FALSE(px::http::race_fetch(client_, urls, options, accept_ok())) << c.path;
    }
    if (c.failure.empty()) {
      EXPECT_THAT(sink->lines(), IsEmpty()) << c.path;
    } else {
      EXPECT_THAT(sink->lines(),
                  ElementsAre("DEBUG [race_fetch] " + urls[0] + " failed: " + c.failure,
                              "DEBUG [benchmark_fetch] " + urls[0] + " failed: " + c.failure))
          << c.path;
    }
  }
}

TEST_F(RaceFetchTest, AllFailingGivesNothingInBothModes) {
  const std::vector<std::string> urls{server_.url("/status/500"), "http://127.0.0.1:1/refused",
                                      "ftp://127.0.0.1/not-http", server_.url("/ok/x?body=no")};
  EXPECT_FALSE(px::http::race_fetch(client_, urls, race(2), accept_ok()));
  EXPECT_FALSE(px::http::race_fetch(client_, urls, benchmark(2), accept_ok()));
  EXPECT_THAT(lines(),
              Contains(HasSubstr("DEBUG [race_fetch] http://127.0.0.1:1/refused failed: ")));
  EXPECT_THAT(lines(), Contains(HasSubstr("DEBUG [race_fetch] ftp://127.0.0.1/not-http failed: ")));
}

TEST_F(RaceFetchTest, ASilentServerTimesOutWithTheConfiguredMilliseconds) {
  // The server stays silent until the test ends: only a time-out ends the
  // calls, and ending before the client's own shows it was theirs.
  const std::vector<std::string> urls{server_.url("/silent/a")};
  const auto started = Clock::now();
  EXPECT_FALSE(px::http::race_fetch(client_, urls, race(0, 250ms), accept_all()));
  EXPECT_FALSE(px::http::race_fetch(client_, urls, benchmark(0, 250ms), accept_all()));
  EXPECT_LT(Clock::now() - started, client_.options().request_timeout);
  EXPECT_THAT(lines(), ElementsAre("DEBUG [race_fetch] " + urls[0] + " timeout after 250ms",
                                   "DEBUG [benchmark_fetch] " + urls[0] + " timeout after 250ms"));
}

TEST_F(RaceFetchTest, BodiesAreDecodedLossilyAndQueriesAreMaskedInLogs) {
  std::string seen;
  auto parser = std::make_shared<const RaceParser<std::string>>(
      [](std::string_view body) { return std::optional<std::string>(body); });
  const std::vector<std::string> urls{server_.url("/bytes"),
                                      server_.url("/status/500?token=secret")};
  const auto result = px::http::race_fetch(client_, urls, benchmark(), parser);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data,
            "a\xEF\xBF\xBD"
            "b");
  for (const std::string& line : lines()) EXPECT_THAT(line, Not(HasSubstr("secret")));
  EXPECT_THAT(lines(), Contains("DEBUG [benchmark_fetch] " + server_.url("/status/500?token=***") +
                                " failed: HTTP status 500 Internal Server Error"));
}

TEST_F(RaceFetchTest, EveryRequestCarriesTheClientsSettings) {
  // The URL names a host that does not resolve; connect_to and the user
  // agent come from the client, as for Client::send.
  ClientOptions options;
  options.user_agent = "RaceAgent/2";
  options.connect_to = {"mirror.test:80:127.0.0.1:" + std::to_string(server_.port())};
  options.max_response_bytes = 4;
  const Client client(options);
  const std::vector<std::string> urls{"http://mirror.test/ok/a",
                                      "http://mirror.test/ok/toolong?body=ok:123456"};
  const auto result = px::http::race_fetch(client, urls, benchmark(), accept_ok());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, "ok:a");
  const auto hits = server_.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].user_agent, "RaceAgent/2");
  EXPECT_THAT(lines(),
              Contains("DEBUG [benchmark_fetch] http://mirror.test/ok/toolong?body=*** failed: "
                       "the response passed the limit of 4 bytes"));
}

TEST_F(RaceFetchTest, BatchSizeZeroOrAtLeastTheListRequestsEveryUrlAtOnce) {
  // Each answers only once all three have arrived, which one after another
  // they never would.
  for (const std::size_t batch : {std::size_t{0}, std::size_t{3}, std::size_t{5}}) {
    const std::string group = "&group=b" + std::to_string(batch) + "&size=3";
    const std::vector<std::string> urls{server_.url("/ok/a?ms=0" + group),
                                        server_.url("/ok/b?ms=0" + group),
                                        server_.url("/ok/c?ms=0" + group)};
    EXPECT_TRUE(px::http::race_fetch(client_, urls, benchmark(batch), accept_ok()))
        << "batch_size " << batch;
  }
  // batch_size 1 runs them one after another.
  const std::vector<std::string> urls{server_.url("/ok/a?ms=250"), server_.url("/ok/b?ms=250")};
  const auto started = Clock::now();
  ASSERT_TRUE(px::http::race_fetch(client_, urls, benchmark(1), accept_ok()));
  EXPECT_GE(Clock::now() - started, 500ms);
}

}  // namespace
