/*
 * Checks the scan for a TV from its pure steps up to real connections. Adapter addresses become
 * /24 prefixes, prefixes become host addresses, and a reply is judged by its text; the probe tests
 * then run these against hosts on 127.x.x.x addresses. Those hosts share one port and differ only
 * in address, as devices on a home network would. Servers run on their own threads and must be
 * listening before the probe starts.
 */
#include "pairing/scan.h"

#include <asio.hpp>

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pairing/pairing_test_support.h"
#include "pairing/server.h"
#include "support/log_lines.h"

namespace pexora::pairing {
namespace {

using test::adapters;
using ::testing::ElementsAre;

TEST(ScanPrefixes, OneForEachSlash24InListOrder) {
  auto sink = test_support::capture_log_lines("pexora_lib::pairing");
  EXPECT_THAT(scan_prefixes(adapters({{"eth0", {"10.20.30.40", "fe80::2"}},
                                      {"wlan0", {"10.20.30.99", "172.16.5.1"}}})),
              ElementsAre("10.20.30", "172.16.5"));
  EXPECT_THAT(sink->lines(), ElementsAre("DEBUG 发现网络接口 eth0: 10.20.30.40 -> 网段 10.20.30",
                                         "DEBUG 发现网络接口 wlan0: 172.16.5.1 -> 网段 172.16.5"));
  px::log::replace({});
  // Only loopback and link-local, or no list: the two home networks.
  EXPECT_THAT(scan_prefixes(adapters({{"lo", {"127.0.0.1"}}, {"eth0", {"169.254.9.9"}}})),
              ElementsAre("192.168.1", "192.168.0"));
  EXPECT_THAT(scan_prefixes(std::unexpected(std::string("no list"))),
              ElementsAre("192.168.1", "192.168.0"));
}

// Two prefixes of 254 hosts make 508 targets, so index 253 is the last host of the first prefix
// and 254 the first of the second. Hosts .0 and .255 are left out.
TEST(ScanTargets, HostsOneTo254OfEachPrefixInOrder) {
  const auto targets = scan_targets({"192.168.1", "192.168.0"});
  ASSERT_EQ(targets.size(), 508U);
  EXPECT_EQ(targets.front(), "192.168.1.1");
  EXPECT_EQ(targets[253], "192.168.1.254");
  EXPECT_EQ(targets[254], "192.168.0.1");
  EXPECT_EQ(targets.back(), "192.168.0.254");
  EXPECT_EQ(probe_request("192.168.1.23", 38888),
            "GET /pairing/info HTTP/1.1\r\nHost: 192.168.1.23:38888\r\nConnection: close\r\n\r\n");
}

TEST(ScanReply, CountsAsATvWithBoth200AndRemainingSeconds) {
  EXPECT_TRUE(looks_like_tv("HTTP/1.1 200 OK\r\n\r\n{\"remainingSeconds\":3}"));
  // Neither valid UTF-8 nor a proper status line is needed, just the two texts somewhere in the
  // bytes.
  EXPECT_TRUE(looks_like_tv("\xff\xfe 200 remainingSeconds"));
  EXPECT_FALSE(looks_like_tv("HTTP/1.1 200 OK\r\n\r\nhello"));
  EXPECT_FALSE(looks_like_tv("HTTP/1.1 404 Not Found\r\n\r\nremainingSeconds"));
}

// A host on loopback that answers every connection with fixed bytes.
class FixedReplyHost {
 public:
  FixedReplyHost(const std::string& ip, std::uint16_t port, std::string reply)
      : acceptor_(io_, {asio::ip::make_address(ip), port}), reply_(std::move(reply)) {
    // The first accept is queued before the thread starts; without pending work run() would return
    // at once and no connection would be answered.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopped and joined before the members go, since the thread uses the io_context, the acceptor
  // and the reply.
  ~FixedReplyHost() {
    io_.stop();
    thread_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      asio::error_code ignored;
      std::array<char, 512> buffer{};
      // One read of up to 512 bytes stands for the whole request; its content does not matter. The
      // socket closes when the handler returns, which ends the reply for the client.
      socket.read_some(asio::buffer(buffer), ignored);
      asio::write(socket, asio::buffer(reply_), ignored);
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::thread thread_;
};

std::vector<std::string> loopback_targets(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(fmt::format("127.0.0.{}", i));
  return out;
}

TEST(ScanProbe, FindsAPairingServerOnLoopback) {
  const std::uint16_t port = test::free_port_run(1);
  ASSERT_NE(port, 0);
  auto server = PairingServer::bind("127.0.0.77", port);
  ASSERT_TRUE(server) << server.error();
  auto slot = std::make_shared<SessionSlot>();
  slot->session = PairingSession{"123456", port, {"127.0.0.77"}, 300, false, {}, {}, Clock::now()};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread loop([s = std::move(*server), slot, stop]() mutable {
    pairing_server_loop(std::move(s), slot, stop, [] { return Clock::now(); });
  });
  // A host that never answers holds nothing up beyond its step time-outs.
  auto silent = PairingServer::bind("127.0.0.5", port);
  ASSERT_TRUE(silent);

  ScanOptions options;
  options.port = port;
  options.step = std::chrono::milliseconds(2000);  // generous: the machine may be loaded
  // Of the 100 targets, .77 answers as a TV and .5 stays silent.
  EXPECT_EQ(probe_targets(loopback_targets(100), options), (DiscoveredTv{"127.0.0.77", port}));
  // Set before the join, as the loop runs until it sees the flag.
  stop->store(true);
  loop.join();
}

TEST(ScanProbe, HostsThatAreNoTvAreNotFound) {
  const std::uint16_t port = test::free_port_run(1);
  ASSERT_NE(port, 0);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  FixedReplyHost plain("127.0.0.3", port, head + "hello");
  // The marker comes too late to be read: the head is 45 bytes and the filler 256, so it starts
  // after 301 bytes, past the 256 a scan reads.
  FixedReplyHost late("127.0.0.4", port, head + std::string(256, 'x') + "remainingSeconds");
  ScanOptions options;
  options.port = port;
  options.step = std::chrono::milliseconds(2000);
  EXPECT_EQ(probe_targets(loopback_targets(10), options), std::nullopt);
  // A pairing server on another port than the one probed is not found either.
  options.port = static_cast<std::uint16_t>(port + 1);
  EXPECT_EQ(probe_targets(loopback_targets(10), options), std::nullopt);
}

// Probes 254 addresses of 127.0.1.x on a port where no server was started, so the scan must come
// to its end without a find.
TEST(ScanProbe, AWholeNetworkWithNobodyAnsweringIsNull) {
  ScanOptions options;
  options.port = test::free_port_run(1);
  ASSERT_NE(options.port, 0);
  EXPECT_EQ(probe_targets(scan_targets({"127.0.1"}), options), std::nullopt);
  EXPECT_EQ(to_json(DiscoveredTv{"10.0.0.2", 38888}).dump(), R"({"ip":"10.0.0.2","port":38888})");
}

}  // namespace
}  // namespace pexora::pairing
