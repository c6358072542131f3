/*
 * Runs the service client against a real Unix socket served by a thread in the test process, and
 * the wait for readiness against a fake service with a fake clock. In the socket tests each
 * command opens its own connection, sends one request and reads one reply, while the server
 * records what arrived. In the waiting tests the pauses only move the fake clock, so backoff over
 * several seconds is checked without real waiting. Log messages are compared as well, so their
 * wording is part of what is fixed here.
 */
#include "service/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "px/utils/base64.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace pexora::service {
namespace {

using namespace std::chrono_literals;
using R = std::expected<std::string, std::string>;

// A one-connection-at-a-time server on a Unix socket that answers every
// request with a reply chosen by the test (none: it holds the connection).
class PipeServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once even if the thread has not reached accept yet.
  explicit PipeServer(std::function<std::optional<std::string>(const std::string&)> answer)
      : dir_("pipe_client_test"), answer_(std::move(answer)) {
    path_ = (dir_.path() / "Trovadex_service").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~PipeServer() {
    // The order matters. The flag and the shutdown end the accept loop, released_ frees a
    // connection held without an answer, and the thread is joined before the descriptor is closed,
    // so that it cannot call accept on a closed or reused number.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      // Set under the mutex: otherwise the server thread could test the flag, miss the
      // notification and then sleep for good, and the join would never return.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  // Returns a copy made under the lock, since the server thread may be appending at the same time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request(8192, '\0');
      // One recv is taken as the whole request. An error or a connection closed without data
      // becomes an empty request, which is still recorded.
      const ssize_t n = ::recv(client, request.data(), request.size(), 0);
      request.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is sent, so a test that has received its reply is sure to find
        // the request in requests().
        requests_.push_back(request);
      }
      if (auto reply = answer_(request)) {
        (void)::send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
      } else {
        // Without an answer the connection stays open until the destructor runs. Closing it here
        // would show the client an end of input instead of the silence that makes it time out.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
      }
      ::close(client);
    }
  }

  test_support::TempDir dir_;
  std::function<std::optional<std::string>(const std::string&)> answer_;
  std::string path_;
  int fd_ = -1;
  // Read by the server thread without the mutex, hence atomic; released_ and requests_ are guarded
  // by mutex_.
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(PipeClient, RepliesAreReadOnceAndJudgedByTheirPrefix) {
  struct Case {
    std::string reply;
    R stop;    // what STOP makes of it
    R status;  // what STATUS makes of it
  };
  // 5000 bytes in all. A read of 4096 takes the three bytes of "OK|" and 4093 of the x's, which is
  // what STATUS must return.
  const std::string long_reply = "OK|" + std::string(4997, 'x');
  const Case cases[] = {
      {"OK|", R(""), R("")},
      {"OK|Running|4242", R(""), R("Running|4242")},
      {"ERR|", std::unexpected(""), std::unexpected("")},
      {"ERR|Config file not found: /x", std::unexpected("Config file not found: /x"),
       std::unexpected("Config file not found: /x")},
      {"ERR", std::unexpected("Unexpected response: ERR"),
       std::unexpected("Unexpected response: ERR")},
      {"", std::unexpected("Unexpected response: "), std::unexpected("Unexpected response: ")},
      // One read of at most 4096 bytes: the rest of a longer reply is not seen.
      {long_reply, R(""), R(long_reply.substr(3, 4096 - 3))},
      // Bytes that are not UTF-8 become U+FFFD.
      {"OK|a\xff", R(""), R("a\xEF\xBF\xBD")},
  };
  for (const Case& c : cases) {
    PipeServer server([&](const std::string&) { return c.reply; });
    PipeServiceClient client(server.path(), 5s);
    auto stopped = client.stop();
    // A successful stop() carries no text, so it is mapped to an empty R to be compared with the
    // table; whatever follows "OK|" is dropped for STOP.
    EXPECT_EQ(stopped ? R("") : R(std::unexpected(stopped.error())), c.stop) << c.reply;
    EXPECT_EQ(client.status(), c.status) << c.reply;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"STOP", "STATUS"}));
  }
}

TEST(PipeClient, StartSendsBothPathsAsBase64OfTheirUtf8) {
  PipeServer server([](const std::string&) { return std::string("OK|Started"); });
  PipeServiceClient client(server.path(), 5s);
  const std::string config = "/home/用户/conf dir/runtime.yaml";
  // The path holds the "|" that also separates the request's fields. Encoded in base64, whose
  // alphabet has no "|", it cannot be taken for a separator.
  const std::string core = "/opt/app|x/mihomo";
  ASSERT_TRUE(client.start_core(config, core));
  const std::string sent = server.requests().at(0);
  EXPECT_EQ(sent, "START|" + px::base64_encode(config) + "|" + px::base64_encode(core));
  EXPECT_EQ(sent.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=|"),
            std::string::npos);
}

TEST(PipeClient, FailuresNameTheirStep) {
  test_support::TempDir dir("pipe_client_missing");
  // Nothing listens at this path, so the failure comes from the connect step and carries the
  // system's text for a missing file.
  auto missing = send_pipe_request((dir.path() / "none").string(), "VERSION", 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to connect to service: No such file or directory");

  // A service that takes the request and never answers holds nobody for good.
  PipeServer silent([](const std::string&) { return std::nullopt; });
  // Connecting and sending succeed here, so the 200 ms run out in the read and the message names
  // that step.
  auto hung = send_pipe_request(silent.path(), "VERSION", 200ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "Failed to read response: Connection timed out");
}

TEST(PipeClient, LogsTheExchangeAtDebug) {
  test_support::LogCapture logs;
  PipeServer server([](const std::string&) { return std::string("OK|0.1.0"); });
  ASSERT_EQ(send_pipe_request(server.path(), "VERSION"), R("OK|0.1.0"));
  EXPECT_EQ(logs.messages("pexora_lib::service::client"),
            (std::vector<std::string>{"IPC send_request to pipe: " + server.path(),
                                      "Pipe opened, sending request: VERSION",
                                      "IPC response: OK|0.1.0"}));
}

// A service client whose every VERSION fails until the nth attempt.
class CountingService final : public core::ServiceClient {
 public:
  explicit CountingService(std::uint32_t answer_at) : answer_at_(answer_at) {}
  R send_request(std::string_view request) override {
    EXPECT_EQ(request, "VERSION");
    // Attempts count from 1, so an answer_at of 0 is not matched in these tests and the service
    // keeps failing. The successful reply is empty text.
    if (++attempts == answer_at_) return R("");
    return std::unexpected(std::string("Failed to connect to service: No such file or directory"));
  }
  std::uint32_t attempts = 0;

 private:
  std::uint32_t answer_at_;
};

// A clock that moves only when the code under test sleeps. The callbacks capture this object's
// address, so it must outlive the timing it hands out.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
  IpcWaitTiming timing() {
    IpcWaitTiming t;
    t.now = [this] { return now; };
    t.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      now += d;
    };
    return t;
  }
};

TEST(WaitForServiceIpc, BacksOffUntilTheLimitAndNamesTheAttempts) {
  test_support::LogCapture logs;
  FakeTime time;
  CountingService service(0);  // never answers
  auto waited = wait_for_service_ipc(service, time.timing());
  ASSERT_FALSE(waited);
  // 100 + 200 + 400 + 500 * 9 = 5200 ms after the 12th attempt: the test
  // before the 13th sees the limit passed.
  EXPECT_EQ(service.attempts, 12u);
  // Stops the test here if there are too few pauses, because the next line reads five of them
  // through iterators.
  ASSERT_GE(time.pauses.size(), 5u);
  EXPECT_EQ(std::vector(time.pauses.begin(), time.pauses.begin() + 5),
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 500ms, 500ms}));
  EXPECT_EQ(waited.error(), "Service IPC not ready after 12 attempts (5.20s). Pipe: " +
                                service_pipe_name());
  std::vector<std::string> logged;
  for (const auto& m : logs.messages("pexora_lib::service::client")) {
    // The prefix is 12 characters long, so the substring runs from there to the next blank and
    // holds just the attempt number. Of the 12 attempts only 1, 2, 3, 5 and 10 are logged.
    if (m.starts_with("IPC attempt ")) logged.push_back(m.substr(12, m.find(' ', 12) - 12));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"1", "2", "3", "5", "10"}));
}

TEST(WaitForServiceIpc, AnyReplyIsReady) {
  test_support::LogCapture logs;
  FakeTime time;
  // The third attempt succeeds after pauses of 100 and 200 ms, hence the 300ms in the log. Its
  // reply is empty and lacks the "OK|" prefix, yet it counts as ready.
  CountingService service(3);
  ASSERT_TRUE(wait_for_service_ipc(service, time.timing()));
  EXPECT_EQ(service.attempts, 3u);
  EXPECT_TRUE(logs.contains("Service ready after 3 attempts (300ms), response: "));
}

}  // namespace
}  // namespace pexora::service
