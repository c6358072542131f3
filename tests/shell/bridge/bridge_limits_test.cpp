// What a client may cost the loopback bridge, and what it is refused, seen
// from raw sockets so that every byte sent is the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "px/utils/runtime.h"
#include "shell/bridge/http_request.h"
#include "shell/bridge/loopback_bridge.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace pexora::shell {
namespace {

// A client socket with blocking reads; the receive time-out only ends a hang.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { hang_up(); }
  // Two owners would close one descriptor twice, and the second close could hit a number since
  // reused by another socket. Tests therefore hold clients in unique_ptr when they need a list.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; the default SIGPIPE would end the whole test process.
      // Success means the kernel took the bytes, not that the bridge read them.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes; true when it did (rather than the time-out).
  bool closed_by_peer() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A peer that closes with unread bytes on its side may send a reset in place of an orderly
      // end, so that counts as closed. The receive time-out sets a different errno and gives
      // false.
      if (n < 0) return errno == ECONNRESET;
    }
  }
  // One response with a Content-Length body: status and body.
  std::optional<std::pair<int, std::string>> response() {
    // Looks in the buffer before reading, so a response that arrived together with an earlier one
    // is returned without touching the socket. Gives nothing on a time-out, an error or a close
    // before the response is whole.
    for (;;) {
      const std::size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = in_.substr(0, end);
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos) {
          // 16 is the length of the field name with its colon and space. A head without that exact
          // spelling is taken to have an empty body.
          length = std::stoul(head.substr(at + 16));
        }
        // The 4 covers the two line ends that close the head. With the head ending at 40 and a
        // 7-byte body, 51 bytes must have arrived; fewer means another read.
        if (in_.size() >= end + 4 + length) {
          std::pair<int, std::string> out{std::stoi(head.substr(9, 3)),
                                          in_.substr(end + 4, length)};
          // Takes out just this response and leaves the start of the next, which the pipelining
          // test relies on.
          in_.erase(0, end + 4 + length);
          return out;
        }
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until the text has arrived.
  bool saw(std::string_view text) {
    char buf[4096];
    while (in_.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string in_;
};

// A figure for the whole process, test included: the second field of statm is resident pages,
// multiplied by the page size. Gives 0 when the file cannot be read.
std::size_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class BridgeLimitsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a bridge that did not start. The
  // port is known only after start, since the address asks for port 0 and the system picks one.
  void SetUp() override { ASSERT_TRUE(bridge_.start().has_value()); }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(bridge_.port()) + "\r\n"; }
  std::string auth() const { return "Authorization: Bearer " + bridge_.token() + "\r\n"; }
  std::string post(std::string_view command, std::string_view body) const {
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\n" + host() + auth() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  // The dispatcher is built from the three members above it and the bridge from the dispatcher, so
  // the order matters: destruction runs backwards and takes the bridge down first.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  app::CommandTable table_ = app::build_command_table();
  px::Runtime runtime_{4, 2};
  app::Dispatcher dispatcher_{table_, runtime_, state_};
  LoopbackBridge bridge_{dispatcher_, BridgeAddress{"127.0.0.1", 0}};
};

TEST_F(BridgeLimitsTest, IdleConnectionsAndOpenStreamsLeaveCommandsAnswering) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 500; ++i) {
    held.push_back(std::make_unique<RawClient>(bridge_.port()));
    ASSERT_TRUE(held.back()->connected());
    // Half stall in the middle of a head, half never send a byte.
    if (i % 2 == 0) held.back()->send("POST /invoke/get_version HTTP/1.1\r\nHo");
  }
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawClient>(bridge_.port()));
    held.back()->send("GET /events?token=" + bridge_.token() + " HTTP/1.1\r\n" + host() + "\r\n");
    ASSERT_TRUE(held.back()->saw(": stream open")) << i;
  }
  for (const char* command : {"get_version", "get_connection_status"}) {
    RawClient c(bridge_.port());
    ASSERT_TRUE(c.send(post(command, "")));
    auto answer = c.response();
    ASSERT_TRUE(answer) << command;
    EXPECT_EQ(answer->first, 200) << command;
  }
  // 500 held plus 40 streams. At least rather than exactly, because the command connections just
  // closed may still be counted.
  EXPECT_GE(bridge_.open_connections(), 540U);
}

TEST_F(BridgeLimitsTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(bridge_.port());
  // A task command first, so that the inline one after it could overtake it.
  ASSERT_TRUE(c.send(post("get_connection_status", "{}") + post("get_version", "") +
                     post("GET_VERSION", "")));
  const std::pair<int, std::string> expected[] = {
      {200, "false"}, {200, "\"1.0.0\""}, {404, "\"Command GET_VERSION not found\""}};
  for (const auto& e : expected) {
    auto answer = c.response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, e);
  }
}

TEST_F(BridgeLimitsTest, RefusesBadRequestsBeforeAnyBodyIsRead) {
  const std::string port = std::to_string(bridge_.port());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string long_name(64 * 1024 + 1, 'n');
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // Several rows fix the order of the checks. The 300 MiB body is refused from its declared
  // length, with none of it sent; the oversized head has no token and still gets 431, not 401. In
  // the chunked row the pieces of 5 and 8 bytes join into {"group":"G"}, and the complaint about
  // proxy shows that group was read. The value 42 has no keys, so it fails on group.
  const Case cases[] = {
      {"own host by name",
       "POST /invoke/get_version HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + auth() + "\r\n",
       200, "\"1.0.0\""},
      {"another host name",
       "POST /invoke/get_version HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + auth() + "\r\n",
       403, "\"forbidden host\""},
      {"another port",
       "POST /invoke/get_version HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + auth() + "\r\n", 403,
       "\"forbidden host\""},
      {"no host", "POST /invoke/get_version HTTP/1.1\r\n" + auth() + "\r\n", 400,
       "\"the request must carry one Host field\""},
      {"event stream on another host",
       "GET /events?token=" + bridge_.token() + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403,
       "\"forbidden host\""},
      {"two authorizations",
       "POST /invoke/get_version HTTP/1.1\r\n" + host() + auth() +
           "Authorization: Bearer wrong\r\n\r\n",
       400, "\"more than one Authorization field\""},
      {"body too large",
       "POST /invoke/get_version HTTP/1.1\r\n" + host() + auth() +
           "Content-Length: 314572800\r\n\r\n",
       413, "\"the request body is larger than 8388608 bytes\""},
      {"length and chunks",
       "POST /invoke/get_version HTTP/1.1\r\n" + host() + auth() +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "\"both Content-Length and Transfer-Encoding\""},
      {"head too large",
       "POST /invoke/get_version HTTP/1.1\r\n" + host() + "X: " + std::string(40000, 'x') +
           "\r\n\r\n",
       431, "\"the request head is too large\""},
      {"chunked arguments",
       "POST /invoke/select_proxy HTTP/1.1\r\n" + host() + auth() +
           "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"gro\r\n8\r\nup\":\"G\"}\r\n0\r\n\r\n",
       400,
       "\"invalid args `proxy` for command `select_proxy`: command select_proxy missing required "
       "key proxy\""},
      {"not an object", post("select_proxy", "42"), 400,
       "\"invalid args `group` for command `select_proxy`: command select_proxy missing required "
       "key group\""},
      {"a list for a record that takes none", post("save_custom_rules", R"({"rules":[[],[],[]]})"),
       400,
       "\"invalid args `rules` for command `save_custom_rules`: invalid type: sequence, expected "
       "struct CustomRules\""},
      {"nested too deep", post("get_version", deep), 400,
       "\"the request body is nested deeper than 128 levels\""},
      {"node name too long", post("test_delay", R"({"name":")" + long_name + "\"}"), 400,
       "\"invalid args `name` for command `test_delay`: a string of 65537 bytes, longer than the "
       "65536 allowed\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(bridge_.port());
    ASSERT_TRUE(c.send(k.request));
    auto answer = c.response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, k.status);
    EXPECT_EQ(answer->second, k.body);
  }
}

TEST_F(BridgeLimitsTest, AChunkedUploadWithoutTheTokenCostsNoMemory) {
  const std::size_t before = resident_bytes();
  RawClient c(bridge_.port());
  ASSERT_TRUE(c.send("POST /invoke/get_version HTTP/1.1\r\n" + host() +
                     "Transfer-Encoding: chunked\r\n\r\n"));
  auto answer = c.response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 401);
  // 300 MiB from one reused chunk, until the bridge stops taking it.
  const std::string piece = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  // Counts payload only: hex 10000 is 65536 bytes, so the full 300 MiB would take 4800 pieces.
  // Stopping short means that a send failed.
  std::size_t sent = 0;
  while (sent < (300U << 20) && c.send(piece)) sent += 0x10000;
  EXPECT_LT(sent, 300U << 20);
  EXPECT_LT(resident_bytes(), before + (4U << 20));
}

TEST_F(BridgeLimitsTest, AClientThatHangsUpCancelsItsCommand) {
  test_support::LogCapture log;
  {
    RawClient c(bridge_.port());
    // 2^40 milliseconds is about 35 years, so the wait cannot run out during the test and its end
    // must come from the hang-up.
    ASSERT_TRUE(c.send(post("wait_api_ready", R"({"timeoutMs":1099511627776})")));
    // The body has asked the (absent) core once: it is in its wait.
    ASSERT_TRUE(test_support::eventually([&] { return log.any_contains("Health check"); }));
  }
  // The end of the block closed the socket; the bridge notices some time later, hence the polling.
  EXPECT_TRUE(
      test_support::eventually([&] { return log.any_contains("Mihomo API wait cancelled"); }));
}

// A bridge of its own with the limits given.
struct SmallBridge {
  explicit SmallBridge(BridgeLimits limits)
      : bridge{dispatcher, BridgeAddress{"127.0.0.1", 0}, limits} {
    EXPECT_TRUE(bridge.start().has_value());
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n"; }
  std::string get_version() const {
    // Sends no Content-Length at all, which the bridge takes as an empty body.
    return "POST /invoke/get_version HTTP/1.1\r\n" + host() + "Authorization: Bearer " +
           bridge.token() + "\r\n\r\n";
  }
  std::string open_stream() const {
    return "GET /events?token=" + bridge.token() + " HTTP/1.1\r\n" + host() + "\r\n";
  }

  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  app::CommandTable table = app::build_command_table();
  px::Runtime runtime{2, 1};
  app::Dispatcher dispatcher{table, runtime, state};
  LoopbackBridge bridge;
};

TEST(BridgeConnectionLimits, TheCapMakesRoomForTheTokenAndRefusesOnlyOthers) {
  BridgeLimits limits;
  limits.max_connections = 3;
  SmallBridge b(limits);
  const std::pair<int, std::string> version{200, "\"1.0.0\""};

  // Three that never speak: the oldest goes for a request with the token.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawClient>(b.bridge.port()));
  // A connect can succeed while the connection still sits in the kernel's queue, so the test waits
  // until the bridge counts all three; otherwise the next client might find a free place.
  ASSERT_TRUE(test_support::eventually([&] { return b.bridge.open_connections() == 3; }));
  RawClient with_token(b.bridge.port());
  ASSERT_TRUE(with_token.send(b.get_version()));
  EXPECT_EQ(with_token.response(), version);
  // The clients were opened in order, so the front one is the oldest.
  EXPECT_TRUE(idle.front()->closed_by_peer());

  // Every place taken by the token's holders: past the cap only the token
  // is served.
  idle.clear();
  std::vector<std::unique_ptr<RawClient>> streams;
  // Two streams and the still open with_token fill the cap of 3. The wait after the loop lets the
  // closed idle connections drop out of the count.
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawClient>(b.bridge.port()));
    ASSERT_TRUE(streams.back()->send(b.open_stream()));
    ASSERT_TRUE(streams.back()->saw(": stream open"));
  }
  ASSERT_TRUE(test_support::eventually([&] { return b.bridge.open_connections() == 3; }));
  RawClient refused(b.bridge.port());
  // Without the token a newcomer displaces nobody, and past the cap the answer is 503 rather than
  // 401.
  ASSERT_TRUE(refused.send("POST /invoke/get_version HTTP/1.1\r\n" + b.host() + "\r\n"));
  EXPECT_EQ(refused.response(),
            (std::pair<int, std::string>{503, "\"too many connections to the bridge\""}));
  // One connection past the cap, served all the same because its request shows the token.
  RawClient past_cap(b.bridge.port());
  ASSERT_TRUE(past_cap.send(b.get_version()));
  EXPECT_EQ(past_cap.response(), version);
  ASSERT_TRUE(with_token.send(b.get_version()));
  EXPECT_EQ(with_token.response(), version);
}

TEST(BridgeConnectionLimits, ATokenRequestAnswersPastOverAThousandIdleConnections) {
  // Both ends of every connection live in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit where the hard limit allows it. 1100 connections use 2200 descriptors,
  // so 4096 leaves room; the limit is read again afterwards because the raise may have failed.
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) GTEST_SKIP() << "only " << files.rlim_cur << " descriptors";

  SmallBridge b(BridgeLimits{});  // the program's own limits
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawClient>(b.bridge.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Waits until the bridge itself counts over a thousand, so the request meets a crowded bridge
  // and not one whose clients are still queued in the kernel.
  ASSERT_TRUE(test_support::eventually([&] { return b.bridge.open_connections() >= 1024; }));
  RawClient c(b.bridge.port());
  ASSERT_TRUE(c.send(b.get_version()));
  auto answer = c.response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 200);
}

TEST(BridgeConnectionLimits, StalledAndIdleConnectionsAreClosed) {
  BridgeLimits limits;
  limits.head_timeout = std::chrono::milliseconds(50);
  limits.body_timeout = std::chrono::milliseconds(50);
  SmallBridge b(limits);  // an idle time of a minute: none of these gets it
  const std::string head = "POST /invoke/get_version HTTP/1.1\r\n" + b.host() +
                           "Authorization: Bearer " + b.bridge.token() + "\r\n";
  const std::string no_token = "POST /invoke/get_version HTTP/1.1\r\n" + b.host() + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
    int answered;  // the status of the answer before the close, 0 for none
  };
  // The third row promises 10 body bytes and sends 2, which brings in the body time-out. The last
  // is a complete request whose connection is closed after its 401, because no token was shown.
  const Case cases[] = {
      {"silent", "", 0},
      {"half a head", "POST /invoke/get_ver", 0},
      {"half a body", head + "Content-Length: 10\r\n\r\n{}", 0},
      {"kept alive without the token", no_token, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(b.bridge.port());
    ASSERT_TRUE(client.send(c.sent));
    if (c.answered != 0) {
      // Must come before the wait for the close, which throws away whatever it reads.
      auto answer = client.response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->first, c.answered);
    }
    EXPECT_TRUE(client.closed_by_peer());
  }

  // Once the token was shown, a quiet connection is kept for the idle time.
  RawClient kept(b.bridge.port());
  ASSERT_TRUE(kept.send(head + "\r\n"));
  ASSERT_TRUE(kept.response());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six head time-outs
  ASSERT_TRUE(kept.send(head + "\r\n"));
  auto again = kept.response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, 200);
}

TEST(BridgeHttp, ChunkedBodiesDecodeHoweverTheBytesArrive) {
  // E is 14: a space, "in", two line ends and "chunks.", so data may itself hold line ends. The
  // extension after 4 and the trailer T must be swallowed without reaching the body.
  const std::string wire =
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nT: x\r\n\r\n";
  // Steps of 1 and 3 cut sizes, line ends and data at different places, so the decoder must carry
  // its state between calls.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, wire.size()}) {
    http::ChunkedDecoder decoder;
    std::string body;
    auto status = http::ChunkedDecoder::Status::NeedMore;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      std::size_t used = 0;
      status = decoder.feed(std::string_view(wire).substr(at, step), used, body, 1024);
      // All the bytes handed in must be consumed, the trailer too. The text is 55 bytes, so at
      // step 3 the last call gets 1 byte.
      ASSERT_EQ(used, std::min(step, wire.size() - at));
    }
    EXPECT_EQ(status, http::ChunkedDecoder::Status::Done) << step;
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.") << step;
  }
  struct Case {
    const char* wire;
    http::ChunkedDecoder::Status status;
  };
  // The second row has X where the line end after 3 data bytes belongs. The last size is the
  // largest 64-bit value, which would wrap to 0 if one were added, yet it must come out as too
  // large.
  const Case cases[] = {
      {"zz\r\n", http::ChunkedDecoder::Status::Bad},
      {"3\r\nabcX", http::ChunkedDecoder::Status::Bad},
      {"401\r\n", http::ChunkedDecoder::Status::TooLarge},  // 1025 > 1024, before any data
      {"ffffffffffffffff\r\n", http::ChunkedDecoder::Status::TooLarge},
  };
  for (const Case& k : cases) {
    http::ChunkedDecoder decoder;
    std::string body;
    std::size_t used = 0;
    EXPECT_EQ(decoder.feed(k.wire, used, body, 1024), k.status) << k.wire;
  }
}

TEST(BridgeHttp, NestingIsCountedOutsideStringsOnly) {
  // The brace and two brackets make exactly 3, which is not deeper; the brackets inside the string
  // are not counted.
  EXPECT_FALSE(http::json_nested_deeper_than(R"({"a":[[1]],"b":"[[[[[[["})", 3));
  EXPECT_TRUE(http::json_nested_deeper_than(R"({"a":[[{}]]})", 3));
  // The escaped quote does not end the string, so the real depth is again 3.
  EXPECT_FALSE(http::json_nested_deeper_than(R"(["\"[[[[", [[]]])", 3));
}

TEST(BridgeHttp, ARepeatedKeyIsFoundInTheNamedMembersObjectOnly) {
  // Only keys directly in m's object count. In the first row the a inside b is not the repeat; the
  // later a is. The next rows put repeats in a sibling, in an array within m, in an m that is an
  // array, and below a top-level array, and none is reported.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"m":{"a":1,"b":{"a":2},"a":3}})", "a"},
      {R"({"n":{"a":1,"a":2},"m":{"a":1,"b":2}})", std::nullopt},
      {R"({"m":{"a":"\"a\":1","b":[{"b":1,"b":2}]}})", std::nullopt},
      {R"({"m":[{"a":1,"a":2}]})", std::nullopt},
      {R"([{"m":{"a":1,"a":2}}])", std::nullopt},
      {R"({"m":{"a":1,"a":2)", std::nullopt},  // not JSON: the parse refuses it
  };
  for (const auto& [text, key] : cases) {
    EXPECT_EQ(http::repeated_key_in_member(text, "m"), key) << text;
  }
}

}  // namespace
}  // namespace pexora::shell
