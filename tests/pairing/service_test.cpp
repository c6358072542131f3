/*
 * Drives the pairing service from start to stop against a real HTTP server on loopback. A fixture
 * supplies options with a hand-advanced clock, a counting code source and a fixed adapter list, so
 * codes and remaining seconds are exact while ports and sockets are real. Tests start a session,
 * play the phone with raw HTTP requests, and compare what start, poll and status hand back. The
 * two tests ahead of the fixture check address selection and code drawing without a server.
 */
#include "pairing/service.h"

#include <asio.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pairing/pairing_test_support.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace pexora::pairing {
namespace {

using test::adapters;
using test::ManualClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wraps a fixed answer as a default-route lookup. An empty optional is still a successful lookup:
// it says there is no default route, not that the lookup failed. The address is captured by copy,
// so the callable may outlive the argument.
auto route(std::optional<std::string> address) {
  return [address] { return std::expected<std::optional<std::string>, std::string>(address); };
}

// Loopback, IPv6 and link-local 169.254 addresses are dropped from the list; the route is
// consulted when nothing in the list survives.
TEST(PairingAddresses, KeepUsableIPv4InListOrderElseTheDefaultRoute) {
  const auto lan = adapters({{"lo", {"127.0.0.1", "::1"}},
                             {"eth0", {"192.168.1.23", "fe80::1", "169.254.3.4"}},
                             {"wlan0", {"10.0.0.5", "192.168.1.23"}}});
  EXPECT_THAT(local_pairing_addresses(lan, route("10.9.9.9")),
              ElementsAre("192.168.1.23", "10.0.0.5", "192.168.1.23"));
  const auto bare = adapters({{"lo", {"127.0.0.1"}}, {"eth0", {"169.254.1.1"}}});
  // A link-local address that the list would drop is accepted from the default route; a loopback
  // one is refused there too.
  EXPECT_THAT(local_pairing_addresses(bare, route("169.254.1.1")), ElementsAre("169.254.1.1"));
  EXPECT_THAT(local_pairing_addresses(bare, route("127.0.0.2")), IsEmpty());
  EXPECT_THAT(local_pairing_addresses(bare, route(std::nullopt)), IsEmpty());
  // A failed listing counts as an empty one, so the route still gets its turn.
  EXPECT_THAT(local_pairing_addresses(std::unexpected(std::string("no list")), route("10.1.1.1")),
              ElementsAre("10.1.1.1"));
}

// The lower bound of 100000 means no code starts with a zero, so reading it as a number loses
// nothing. In 2000 draws from 900000 values only two or so repeats are expected, which leaves the
// threshold of 1900 distinct codes far from chance failure.
TEST(PairingCode, IsSixDigitsFromTheWholeRange) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = draw_pairing_code();
    ASSERT_EQ(code.size(), 6U) << code;
    const int value = std::stoi(code);
    ASSERT_GE(value, 100000);
    ASSERT_LE(value, 999999);
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 1900U);  // not a fixed or narrow source
}

// POST /pairing/authorize to the server on loopback, from the given
// loopback address (every 127.x.y.z is one); the whole reply.
std::string authorize_over_http(std::uint16_t port, std::string_view code, std::string_view token,
                                const std::string& from = "127.0.0.1") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  // Binding before connecting sets the source address the server sees, with port 0 leaving the
  // port to the system. This lets one machine play several devices.
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string body =
      fmt::format(R"({{"code":"{}","token":"{}","email":"{}@x.y"}})", code, token, token);
  asio::write(socket, asio::buffer("POST /pairing/authorize HTTP/1.1\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string reply;
  asio::error_code ec;
  std::array<char, 512> buffer{};
  // Reads until the first error, normally the end of stream, so the server has to close the
  // connection for this to return. The comma runs the read before ec is tested, and n is used only
  // after a read without error.
  for (std::size_t n; (n = socket.read_some(asio::buffer(buffer), ec)), !ec;)
    reply.append(buffer.data(), n);
  return reply;
}

// The options capture this fixture's clock and counter by reference, so a service must not outlive
// it. Services are locals of the test bodies and therefore go first.
class PairingServiceTest : public ::testing::Test {
 protected:
  // Both ends of the port range are included: equal values leave the service exactly one port.
  PairingOptions options(std::uint16_t first, std::uint16_t last) {
    PairingOptions o;
    o.bind_host = "127.0.0.1";
    o.first_port = first;
    o.last_port = last;
    // Gives the session an address to announce; the server itself still listens on loopback only.
    o.interfaces = [] { return adapters({{"eth0", {"192.168.7.9"}}}); };
    o.default_route = route(std::nullopt);
    o.now = clock_.fn();
    // Counts up before use: the first session gets 100001, the next 100002, which tells a reused
    // session from a new one.
    o.code = [this] { return std::to_string(100000 + ++codes_); };
    return o;
  }
  void TearDown() override { px::log::replace({}); }

  ManualClock clock_;
  int codes_ = 0;
};

TEST_F(PairingServiceTest, ASecondStartReusesTheWaitingSession) {
  const std::uint16_t port = test::free_port_run(2);
  ASSERT_NE(port, 0);
  PairingService service(options(port, port + 1));
  auto sink = test_support::capture_log_lines("pexora_lib::pairing");
  auto first = service.start();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      first->dump(),
      fmt::format(
          R"({{"code":"100001","port":{},"addresses":["192.168.7.9"],"validSeconds":300,"paired":false}})",
          port));
  // 7.5 of 300 seconds are gone, and the 292.5 left are reported as 293: a started second still
  // counts in full.
  clock_.advance(std::chrono::milliseconds(7500));
  auto second = service.start();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["code"], "100001");
  EXPECT_EQ((*second)["port"], port);
  EXPECT_EQ((*second)["validSeconds"], 293);
  // One record after two starts shows that the second start launched no other server.
  EXPECT_THAT(sink->lines(), ElementsAre(fmt::format("INFO 配对服务已启动，端口: {}", port)));
  // The code is never logged.
  for (const auto& line : sink->lines()) EXPECT_EQ(line.find("100001"), std::string::npos);

  // For a waiting session poll counts down, while status keeps giving the full 300. The token key
  // is missing until a phone has paired, not present as null.
  EXPECT_EQ((*service.poll())["validSeconds"], 293);
  EXPECT_EQ(service.status()["validSeconds"], 300);
  EXPECT_FALSE(service.poll()->contains("token"));
}

TEST_F(PairingServiceTest, APairedSessionIsReplacedOnTheNextPort) {
  const std::uint16_t port = test::free_port_run(2);
  ASSERT_NE(port, 0);
  PairingService service(options(port, port + 1));
  ASSERT_TRUE(service.start());
  // Paired through the server, as the phone does.
  ASSERT_THAT(authorize_over_http(port, "100001", "tok"), ::testing::HasSubstr("配对成功"));
  // A second phone with the same code is refused, and the TV gets the first.
  const std::string second = authorize_over_http(port, "100001", "other");
  // The code is right, but the session is taken. The reply is the one for a wrong code, so it does
  // not reveal that someone has paired.
  EXPECT_THAT(second, ::testing::StartsWith("HTTP/1.1 401 "));
  EXPECT_THAT(second, ::testing::HasSubstr(R"({"success":false,"message":"配对码错误"})"));
  // Once paired the countdown no longer shows: poll gives 300 after ten seconds, not 290, and
  // agrees with status.
  clock_.advance(std::chrono::seconds(10));
  auto paired = service.poll();
  ASSERT_TRUE(paired);
  EXPECT_EQ(
      paired->dump(),
      fmt::format(
          R"({{"code":"100001","port":{},"addresses":["192.168.7.9"],"validSeconds":300,"paired":true,"token":"tok","email":"tok@x.y"}})",
          port));
  EXPECT_EQ(service.status(), *paired);

  auto next = service.start();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["code"], "100002");
  // The old server holds its port for up to half a second after its stop.
  EXPECT_TRUE((*next)["port"] == port || (*next)["port"] == port + 1);
  EXPECT_FALSE((*service.poll())["paired"]);
}

// A neighbour that sends wrong codes without pause neither guesses the code
// nor keeps the phone that types it from pairing.
TEST_F(PairingServiceTest, APhonePairsWhileANeighbourSendsWrongCodes) {
  const std::uint16_t port = test::free_port_run(1);
  ASSERT_NE(port, 0);
  PairingService service(options(port, port));
  ASSERT_TRUE(service.start());
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<std::string> status_lines;  // the neighbour's, in order
  std::thread neighbour([&] {
    for (int i = 0; !done; ++i) {
      const std::string reply =
          authorize_over_http(port, std::to_string(900000 + i % 1000), "guess", "127.0.0.2");
      std::lock_guard lock(mutex);
      status_lines.push_back(reply.substr(0, reply.find("\r\n")));
    }
  });
  const auto answered = [&] {
    std::lock_guard lock(mutex);
    return status_lines.size();
  };
  // The screen's poll shows the code, and the neighbour sends more wrong
  // codes than its tries before the phone's user has typed it.
  clock_.advance(std::chrono::seconds(2));
  auto shown = service.poll();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["code"], "100001");
  const std::size_t before = answered();
  // Counts replies from after the poll, so the neighbour has used up its tries before the phone
  // sends. The result is kept and asserted only after the join.
  const bool spent = test_support::eventually([&] { return answered() > before + kMaxWrongCodes; });
  const std::string phone =
      authorize_over_http(port, (*shown)["code"].get<std::string>(), "tok", "127.0.0.1");
  // The thread is joined ahead of the assertions below, because a failed ASSERT returns and
  // destroying a joinable std::thread terminates the process. From here on status_lines needs no
  // lock.
  done = true;
  neighbour.join();
  ASSERT_TRUE(spent);
  EXPECT_THAT(phone, ::testing::HasSubstr("配对成功"));
  EXPECT_EQ((*service.poll())["token"], "tok");
  ASSERT_GT(status_lines.size(), kMaxWrongCodes);
  // Indexes 0 to kMaxWrongCodes - 1 are the allowed wrong tries; the one after them is the first
  // to be cut off.
  for (std::uint32_t i = 0; i < kMaxWrongCodes; ++i)
    EXPECT_EQ(status_lines[i], "HTTP/1.1 401 Unauthorized") << i;
  EXPECT_EQ(status_lines[kMaxWrongCodes], "HTTP/1.1 429 Too Many Requests");
}

TEST_F(PairingServiceTest, StopReleasesThePortAtOnce) {
  const std::uint16_t port = test::free_port_run(1);
  ASSERT_NE(port, 0);
  PairingOptions o = options(port, port);
  o.stop_wait = std::chrono::milliseconds(0);
  PairingService service(std::move(o));
  ASSERT_TRUE(service.start());
  // Proves that the probe notices a listening server, which gives the later success its meaning.
  EXPECT_FALSE(test::loopback_port_free(port));
  // A connection held open does not hold the port either.
  asio::io_context io;
  asio::ip::tcp::socket held(io);
  held.connect({asio::ip::make_address("127.0.0.1"), port});
  service.stop();
  EXPECT_TRUE(test::loopback_port_free(port));
  // And the next session takes the same port again.
  auto next = service.start();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["port"], port);
}

TEST_F(PairingServiceTest, FailuresLeaveNoSession) {
  const std::uint16_t port = test::free_port_run(1);
  ASSERT_NE(port, 0);
  PairingOptions o = options(port, port);
  // The callbacks read these flags by reference, so one service can meet changing conditions. The
  // flags are declared before the service and outlive it.
  bool ports_free = true;
  o.port_free = [&ports_free](std::uint16_t) { return ports_free; };
  bool has_address = true;
  o.interfaces = [&has_address] {
    return has_address ? adapters({{"eth0", {"10.0.0.1"}}}) : adapters({{"lo", {"127.0.0.1"}}});
  };
  PairingService service(std::move(o));
  ASSERT_TRUE(service.start());

  ports_free = false;
  // Without the expiry start would hand back the waiting session and succeed despite the missing
  // port.
  clock_.advance(std::chrono::seconds(301));  // not reused: expired
  EXPECT_EQ(service.start().error(), kNoFreePortText);
  // The failed start also dropped the expired session: poll reports none, not an expired one.
  EXPECT_EQ(service.poll().error(), kNoSessionText);
  EXPECT_TRUE(service.status().is_null());

  ports_free = true;
  has_address = false;
  EXPECT_EQ(service.start().error(), kNoAddressText);
  EXPECT_EQ(service.poll().error(), kNoSessionText);
}

TEST_F(PairingServiceTest, AnExpiredSessionPollsAsExpiredAndStopForgetsIt) {
  const std::uint16_t port = test::free_port_run(1);
  ASSERT_NE(port, 0);
  PairingService service(options(port, port));
  auto sink = test_support::capture_log_lines("pexora_lib::pairing");
  service.stop();  // nothing running: no record
  EXPECT_THAT(sink->lines(), IsEmpty());
  EXPECT_EQ(service.poll().error(), kNoSessionText);
  ASSERT_TRUE(service.start());
  // The limit itself is still valid, with 0 seconds left; expiry begins one second later, at 301.
  clock_.advance(std::chrono::seconds(300));
  EXPECT_EQ((*service.poll())["validSeconds"], 0);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(service.poll().error(), kExpiredText);
  // Status is null for an expired session as for a missing one; only poll's error tells them
  // apart, until stop turns expired into none.
  EXPECT_TRUE(service.status().is_null());
  service.stop();
  EXPECT_EQ(service.poll().error(), kNoSessionText);
  EXPECT_THAT(sink->lines(), ::testing::Contains("INFO 配对服务已停止"));
}

}  // namespace
}  // namespace pexora::pairing
