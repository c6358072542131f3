/*
 * Tests the pairing server in two layers. The first calls the request handler directly on a
 * SessionSlot with a chosen time, so that expiry and the counting of wrong codes need no waiting,
 * and checks the reply bytes and the head parser alone. The second runs the real accept loop on a
 * thread and talks to it over loopback sockets. There the test and the server share the slot, a
 * stop flag and a clock, and the slot's mutex guards the session once the thread runs.
 */
#include "pairing/server.h"

#include <asio.hpp>

#include <poll.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pairing/pairing_test_support.h"
#include "pairing/service.h"
#include "support/log_lines.h"

namespace pexora::pairing {
namespace {

using test::ManualClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// An unpaired session with a known code. Its lifetime is left at the default, which the replies
// below show to be 300 seconds.
PairingSession fresh(Clock::time_point created) {
  PairingSession s;
  s.code = "123456";
  s.port = 38888;
  s.addresses = {"192.168.1.23"};
  s.created = created;
  return s;
}

// Runs one request through the handler without a socket. The handler gives its reply through a
// callback, and the count makes sure that it answers exactly once on every path tried here.
HttpReply handle(SessionSlot& slot, HttpRequest request, Clock::time_point now) {
  HttpReply out;
  int answers = 0;
  handle_pairing_request(slot, request, now, [&](const HttpReply& r) {
    out = r;
    ++answers;
  });
  EXPECT_EQ(answers, 1);
  return out;
}

// Returns a visible marker for a missing header, so that it differs from one that is there but
// empty. Names are compared with their case.
std::string header(const HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

bool has_cors(const HttpReply& r) {
  return header(r, "Access-Control-Allow-Origin") == "*" &&
         header(r, "Access-Control-Allow-Methods") == "GET, POST, OPTIONS" &&
         header(r, "Access-Control-Allow-Headers") == "Content-Type";
}

TEST(PairingHandler, AnswersByTheSessionAndTheRequest) {
  const Clock::time_point t0 = Clock::now();
  // Holds a field the server does not know, which must not make the request invalid.
  const std::string good = R"({"code":"123456","token":"tok","email":"a@b.c","extra":1})";
  // One request with the reply it must get; cors says whether the three cross-origin headers must
  // all be there.
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    std::string body;
    bool cors;
  };
  // The replies fall into two groups: JSON answers and the 204 carry the cross-origin headers,
  // plain-text errors do not. The code is compared as exact text, so a trailing blank or a leading
  // zero makes it wrong (401), while a number in its place makes the body invalid (400).
  const Case cases[] = {
      {"info",
       {"GET", "/pairing/info", "", BodyState::Complete},
       200,
       R"({"paired":false,"remainingSeconds":300})",
       true},
      {"info with a query",
       {"GET", "/pairing/info?x=1", "", BodyState::Complete},
       404,
       "Not Found",
       false},
      {"options anywhere", {"OPTIONS", "/elsewhere", "", BodyState::Complete}, 204, "", true},
      {"wrong method", {"PUT", "/pairing/info", "", BodyState::Complete}, 404, "Not Found", false},
      {"code with a blank",
       {"POST", "/pairing/authorize", R"({"code":"123456 ","token":"t","email":"e"})",
        BodyState::Complete},
       401,
       R"({"success":false,"message":"配对码错误"})",
       true},
      {"code with a leading zero",
       {"POST", "/pairing/authorize", R"({"code":"0123456","token":"t","email":"e"})",
        BodyState::Complete},
       401,
       R"({"success":false,"message":"配对码错误"})",
       true},
      {"no email",
       {"POST", "/pairing/authorize", R"({"code":"123456","token":"t"})", BodyState::Complete},
       400,
       "无效的请求格式",
       false},
      {"code as a number",
       {"POST", "/pairing/authorize", R"({"code":123456,"token":"t","email":"e"})",
        BodyState::Complete},
       400,
       "无效的请求格式",
       false},
      {"not UTF-8",
       {"POST", "/pairing/authorize", "{\"code\":\"\xff\"}", BodyState::Complete},
       400,
       "读取请求体失败",
       false},
      {"chunked",
       {"POST", "/pairing/authorize", "", BodyState::Unreadable},
       400,
       "读取请求体失败",
       false},
      {"too large",
       {"POST", "/pairing/authorize", "", BodyState::TooLarge},
       413,
       "请求体过大",
       false},
  };
  for (const Case& c : cases) {
    SessionSlot slot;
    // A new session for each case, so that wrong codes from one do not count in the next.
    slot.session = fresh(t0);
    // 400 ms have passed, yet the info case still expects 300: a started second is not taken off.
    const HttpReply r = handle(slot, c.request, t0 + std::chrono::milliseconds(400));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(has_cors(r), c.cors) << c.name;
    // The type follows from the expected body: none for a 204, JSON when it starts with a brace,
    // otherwise plain text.
    EXPECT_EQ(header(r, "Content-Type"), c.status == 204           ? "<none>"
                                         : c.body.starts_with("{") ? "application/json"
                                                                   : "text/plain; charset=UTF-8")
        << c.name;
    EXPECT_FALSE(slot.session->paired) << c.name;
  }

  // The right code pairs once: a second authorization, right code and all,
  // is refused and changes nothing.
  auto sink = test_support::capture_log_lines("pexora_lib::pairing");
  SessionSlot slot;
  slot.session = fresh(t0);
  HttpReply ok = handle(slot, {"POST", "/pairing/authorize", good, BodyState::Complete}, t0);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"success":true,"message":"配对成功"})");
  // Sent with another token and email, so that the checks below would show if the refused request
  // had overwritten the first.
  const HttpReply again =
      handle(slot,
             {"POST", "/pairing/authorize", R"({"code":"123456","token":"tok2","email":"x@y.z"})",
              BodyState::Complete},
             t0);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"success":false,"message":"配对码错误"})");
  EXPECT_TRUE(has_cors(again));
  EXPECT_TRUE(slot.session->paired);
  EXPECT_EQ(slot.session->token, "tok");
  EXPECT_EQ(slot.session->email, "a@b.c");
  // 300 - 42 = 258: pairing neither stops nor restarts the countdown.
  EXPECT_EQ(
      handle(slot, {"GET", "/pairing/info", "", BodyState::Complete}, t0 + std::chrono::seconds(42))
          .body,
      R"({"paired":true,"remainingSeconds":258})");
  // One record for two authorizations: the refused one leaves none at this point.
  EXPECT_THAT(sink->lines(), ElementsAre("INFO 配对授权成功"));
  px::log::replace({});
}

HttpReply authorize(SessionSlot& slot, std::string_view code, std::string peer,
                    Clock::time_point now) {
  // The doubled braces are fmt's escape for single ones. The peer is the address the handler
  // counts wrong codes against.
  return handle(slot,
                {"POST", "/pairing/authorize",
                 fmt::format(R"({{"code":"{}","token":"t","email":"e"}})", code),
                 BodyState::Complete, std::move(peer)},
                now);
}

TEST(PairingHandler, WrongCodesCountAgainstTheAddressTheyCameFrom) {
  const Clock::time_point t0 = Clock::now();
  auto sink = test_support::capture_log_lines("pexora_lib::pairing");
  SessionSlot slot;
  slot.session = fresh(t0);
  // The codes run from 200000 upwards, so none of them is the right one, and each is still
  // answered with 401: the refusal starts with the request after the last allowed try.
  for (std::uint32_t i = 0; i < kMaxWrongCodes; ++i)
    EXPECT_EQ(authorize(slot, std::to_string(200000 + i), "10.0.0.2", t0).status, 401);
  // Past its tries a client is refused, the right code included.
  for (int i = 0; i < 2; ++i) {
    // Sent twice, yet the log below holds a single warning for this address, so a client that
    // keeps trying cannot fill the log.
    const HttpReply refused = authorize(slot, "123456", "10.0.0.2", t0);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"尝试次数过多"})");
    EXPECT_TRUE(has_cors(refused));
  }
  EXPECT_FALSE(slot.session->paired);
  // The code stays good for another client, one wrong code short of its
  // bound.
  for (std::uint32_t i = 1; i < kMaxWrongCodes; ++i)
    EXPECT_EQ(authorize(slot, "654321", "10.0.0.3", t0).status, 401);
  EXPECT_EQ(authorize(slot, "123456", "10.0.0.3", t0).status, 200);
  EXPECT_EQ(slot.session->token, "t");
  // The records name the address, never a code.
  EXPECT_THAT(sink->lines(),
              ElementsAre("WARN 配对码错误次数过多，已拒绝客户端 10.0.0.2", "INFO 配对授权成功"));
  px::log::replace({});
}

TEST(PairingHandler, TheAddressesCountedAreBounded) {
  const Clock::time_point t0 = Clock::now();
  auto sink = test_support::capture_log_lines("pexora_lib::pairing");
  SessionSlot slot;
  slot.session = fresh(t0);
  const auto address = [](std::size_t i) { return fmt::format("10.1.{}.{}", i / 250, i % 250); };
  // Fills the table with one wrong code from each address, which is as many clients as a session
  // will count.
  for (std::size_t i = 0; i < kMaxCountedClients; ++i)
    ASSERT_EQ(authorize(slot, "654321", address(i), t0).status, 401);
  // A client beyond them gets no try at all, so a flood from many addresses
  // takes no more memory and no more guesses.
  EXPECT_EQ(authorize(slot, "123456", "10.9.9.9", t0).status, 429);
  EXPECT_EQ(authorize(slot, "654321", "10.9.9.10", t0).status, 429);
  // The two refused addresses were not added, so the table stays at its bound.
  EXPECT_EQ(slot.session->wrong_codes.size(), kMaxCountedClients);
  EXPECT_FALSE(slot.session->paired);
  // A client counted already keeps the tries it has left.
  EXPECT_EQ(authorize(slot, "123456", address(7), t0).status, 200);
  EXPECT_THAT(sink->lines(), ElementsAre("WARN 发送错误配对码的客户端过多，其他客户端已被拒绝",
                                         "INFO 配对授权成功"));
  px::log::replace({});
}

// Expiry is found when a request comes in, not by a timer: the first one after the end gets 410
// and empties the slot, and later ones get 404.
TEST(PairingHandler, AnExpiredSessionIsClearedByTheNextRequest) {
  const Clock::time_point t0 = Clock::now();
  SessionSlot slot;
  slot.session = fresh(t0);
  // 300 s exactly is still valid.
  EXPECT_EQ(handle(slot, {"GET", "/pairing/info", "", BodyState::Complete},
                   t0 + std::chrono::seconds(300))
                .body,
            R"({"paired":false,"remainingSeconds":0})");
  // Captured from here on, so the single record expected below belongs to the request that clears
  // the session.
  auto sink = test_support::capture_log_lines("pexora_lib::pairing");
  const HttpReply gone = handle(slot, {"GET", "/pairing/info", "", BodyState::Complete},
                                t0 + std::chrono::seconds(301));
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, "会话已过期");
  EXPECT_FALSE(slot.session.has_value());
  // OPTIONS gets 204 while a session is live; without one it is refused like the rest, so the
  // session is checked before the method.
  const HttpReply none = handle(slot, {"OPTIONS", "/pairing/info", "", BodyState::Complete},
                                t0 + std::chrono::seconds(302));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "无活动会话");
  EXPECT_THAT(sink->lines(), ElementsAre("INFO 配对会话已过期"));
  px::log::replace({});
}

// The scan judges a host by a read of at most 256 bytes, so the whole info reply, head and body,
// has to fit in that. A header added to the reply uses up this room and could hide the TV from the
// scan.
TEST(PairingReply, TheInfoReplyFitsTheScansRead) {
  for (bool paired : {false, true}) {
    SessionSlot slot;
    slot.session = fresh(Clock::now());
    slot.session->paired = paired;
    const std::string bytes =
        reply_bytes(handle(slot, {"GET", "/pairing/info", "", BodyState::Complete}, Clock::now()));
    EXPECT_LE(bytes.size(), 256U) << bytes;
    EXPECT_THAT(bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(bytes, HasSubstr("\r\nContent-Length: "));
  }
  // A 204 has no body and gets no Content-Length line; Connection: close is added after the
  // reply's own headers.
  EXPECT_EQ(reply_bytes({204, {{"A", "b"}}, ""}),
            "HTTP/1.1 204 No Content\r\nA: b\r\nConnection: close\r\n\r\n");
}

TEST(PairingRequestHead, ReadsWhatTheServerNeeds) {
  // Header names and the Expect value are matched without regard to case. The text handed over
  // ends with the last header line, without the blank line that closes a head.
  auto head = parse_request_head(
      "POST /pairing/authorize HTTP/1.1\r\nHost: x\r\ncontent-LENGTH: 12\r\nExpect: "
      "100-Continue\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/pairing/authorize");
  EXPECT_EQ(head->content_length, 12U);
  EXPECT_TRUE(head->expect_continue);
  EXPECT_FALSE(head->chunked);
  EXPECT_TRUE(parse_request_head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n")->chunked);
  // A bad length does not fail the parse: the head is returned with a flag set, which is why these
  // results can be used without a check. Two lengths that differ are flagged the same way.
  EXPECT_TRUE(parse_request_head("POST / HTTP/1.1\r\nContent-Length: -1\r\n")->malformed_length);
  EXPECT_TRUE(parse_request_head("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n")
                  ->malformed_length);
  // These fail as a whole: no version, two blanks before the target, another protocol, and a
  // header line without a colon.
  for (const char* bad :
       {"GET /\r\n", "GET  / HTTP/1.1\r\n", "GET / SPDY/3\r\n", "GET / HTTP/1.1\r\nno colon\r\n"}) {
    EXPECT_FALSE(parse_request_head(bad)) << bad;
  }
}

// --- The server on loopback ------------------------------------------------

// Sends bytes and reads until the server closes.
std::string http_exchange(std::uint16_t port, std::string_view bytes) {
  // Blocks without a time-out of its own, so it relies on the server closing the connection after
  // its reply.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  std::string out;
  asio::error_code ec;
  std::array<char, 1024> buffer{};
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    // Any error ends the reading, the normal close included, and what came before it is returned.
    if (ec) break;
    out.append(buffer.data(), n);
  }
  return out;
}

// Runs a pairing server on a thread of its own for each test. A test calls start() first, with
// limits if it needs them; TearDown() stops the loop even when a check has failed.
class PairingServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    port_ = test::free_port_run(1);
    ASSERT_NE(port_, 0);
    auto server = PairingServer::bind("127.0.0.1", port_, limits);
    ASSERT_TRUE(server) << server.error();
    // Written without the lock, which is fine only because the server thread does not exist yet.
    slot_->session = fresh(clock_.now());
    // The server is moved into the thread, and the lambda is mutable so that it can be moved on
    // into the loop. Slot and flag are shared pointers, so both sides keep them alive.
    thread_ = std::thread(
        [s = std::move(*server), slot = slot_, stop = stop_, now = clock_.fn()]() mutable {
          pairing_server_loop(std::move(s), slot, stop, now);
        });
  }
  void TearDown() override {
    // The flag comes before the join, or the join would wait for a loop that does not end. A
    // start() that failed early leaves no thread, hence the check.
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  ManualClock clock_;
  std::uint16_t port_ = 0;
  std::shared_ptr<SessionSlot> slot_ = std::make_shared<SessionSlot>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

TEST_F(PairingServerTest, ServesRequestsWithTheirBodies) {
  start();
  const std::string info = http_exchange(port_, "GET /pairing/info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(info, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Exactly 300, since the manual clock is never advanced here.
  EXPECT_THAT(info, HasSubstr("\r\n\r\n{\"paired\":false,\"remainingSeconds\":300}"));
  EXPECT_LE(info.size(), 256U);

  // A client that waits for "100 Continue" before its body gets it.
  const std::string body = R"({"code":"123456","token":"tok","email":"a@b.c"})";
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  // Only the head goes out, with the length of the body to come; the body waits for the interim
  // reply.
  asio::write(socket, asio::buffer("POST /pairing/authorize HTTP/1.1\r\nExpect: 100-continue\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"));
  // 25 is the length of the interim reply, blank line included. Reading just that many bytes
  // leaves the start of the final reply for the loop below.
  std::string authorized(25, '\0');
  asio::read(socket, asio::buffer(authorized));
  EXPECT_EQ(authorized, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(socket, asio::buffer(body));
  asio::error_code ec;
  std::array<char, 1024> buffer{};
  // Reads until the server closes: the comma expression stores the count, then the error code
  // decides whether to go on.
  for (std::size_t n = 0; (n = socket.read_some(asio::buffer(buffer), ec)), !ec;) {
    authorized.append(buffer.data(), n);
  }
  // The blank line that ends the interim reply must be followed directly by the final status line.
  EXPECT_THAT(authorized, HasSubstr("\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(authorized, HasSubstr("配对成功"));
  {
    // The server thread is still running and may use the session, so the lock is needed here,
    // unlike in start().
    std::lock_guard lock(slot_->mutex);
    EXPECT_EQ(slot_->session->token, "tok");
  }
  // A body over the cap is refused without being read whole.
  const std::string large =
      http_exchange(port_, "POST /pairing/authorize HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
  // Only the head was sent, so the 413 must come from the announced length alone.
  EXPECT_THAT(large, StartsWith("HTTP/1.1 413 "));
}

TEST_F(PairingServerTest, AStalledClientNeverHoldsTheSessionLock) {
  ServerLimits limits;
  limits.read_timeout = std::chrono::hours(1);  // only the client's hang-up ends its read
  start(limits);
  asio::io_context io;
  asio::ip::tcp::socket stalled(io);
  stalled.connect({asio::ip::make_address("127.0.0.1"), port_});
  // Announces 100 bytes and sends one, which leaves the server waiting for the other 99.
  const std::string half = "POST /pairing/authorize HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
  asio::write(stalled, asio::buffer(half));
  // The server is now reading that body; the lock is free meanwhile.
  auto locked = std::async(std::launch::async, [this] {
    std::lock_guard lock(slot_->mutex);
    return slot_->session.has_value();
  });
  ASSERT_EQ(locked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(locked.get());
  // With a read time-out of an hour, closing the socket is what ends the stalled read; the server
  // must then still serve others.
  stalled.close();
  EXPECT_THAT(http_exchange(port_, "GET /pairing/info HTTP/1.1\r\n\r\n"),
              StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(PairingServerTest, AClientPastTheDeadlineIsDroppedAndTheNextServed) {
  ServerLimits limits;
  limits.read_timeout = std::chrono::milliseconds(50);
  start(limits);
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), port_});
  // A string_view, because a buffer made from the bare literal would also send its terminating
  // zero byte.
  asio::write(silent, asio::buffer(std::string_view("GET /pairing")));
  // The server closes it unanswered once its time is up.
  std::array<char, 64> buffer{};
  asio::error_code ec;
  // No bytes and an error of some kind: a plain close and a reset both count as dropped.
  EXPECT_EQ(silent.read_some(asio::buffer(buffer), ec), 0U);
  EXPECT_TRUE(ec);
  // On a loaded machine even a whole request may miss so short a deadline:
  // what counts is that one is served again.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served =
        http_exchange(port_, "GET /pairing/info HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(served);
}

// Connects and sends nothing.
std::vector<asio::ip::tcp::socket> idle_connections(asio::io_context& io, std::uint16_t port,
                                                    int count) {
  // Returned to the caller, because a connection stays open only while its socket lives. The
  // io_context must outlive the vector.
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < count; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  return idle;
}

// GET /pairing/info with a bound on the wait for the reply: "" when none
// came in time.
std::string info_within(std::uint16_t port, std::chrono::milliseconds limit) {
  auto reply = std::async(std::launch::async, [port] {
    return http_exchange(port, "GET /pairing/info HTTP/1.1\r\n\r\n");
  });
  // The destructor of a future from std::async waits for its task. Letting it go here would block
  // until the exchange ends and defeat the limit, so a detached thread takes over that wait.
  if (reply.wait_for(limit) != std::future_status::ready) {
    // The exchange ends when the server lets go of it at the test's end.
    std::thread([r = std::move(reply)]() mutable { r.wait(); }).detach();
    return "";
  }
  return reply.get();
}

// Ten silent clients are connected first and, with an hour to read, keep their places, so a server
// that took its clients one after another would not get to the request in time.
TEST_F(PairingServerTest, IdleConnectionsDelayNoOtherClient) {
  ServerLimits limits;
  limits.read_timeout = std::chrono::hours(1);  // the idle ones are never dropped for time
  start(limits);
  asio::io_context io;
  auto idle = idle_connections(io, port_, 10);
  const auto before = std::chrono::steady_clock::now();
  // Two bounds: ten seconds keep a stuck server from hanging the test here, and the check below
  // asks for a reply within one second.
  EXPECT_THAT(info_within(port_, std::chrono::seconds(10)), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// Three idle clients fill a cap of three, so the request is the fourth connection and can be
// served only if one of them is closed.
TEST_F(PairingServerTest, BeyondTheCapTheOldestUnansweredConnectionMakesRoom) {
  ServerLimits limits;
  limits.read_timeout = std::chrono::hours(1);
  limits.max_connections = 3;
  start(limits);
  asio::io_context io;
  auto idle = idle_connections(io, port_, 3);
  EXPECT_THAT(info_within(port_, std::chrono::seconds(30)), StartsWith("HTTP/1.1 200 OK"));
  // The first idle one was closed for it, unanswered.
  pollfd closed{idle.front().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 30'000), 1);
  std::array<char, 64> buffer{};
  asio::error_code ec;
  // Zero bytes and end of file mean an orderly close with no reply sent; unlike in the deadline
  // test, a reset would fail here.
  EXPECT_EQ(idle.front().read_some(asio::buffer(buffer), ec), 0U);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace pexora::pairing
