/*
 * Runs TXT gateway lookups and the direct host resolver against one local unbound, over plain UDP
 * and over DoH, and checks results, error codes and log lines. A global environment starts
 * unbound, installs the runtime record and publishes the thread pool before the tests run, and
 * test_settings() reads its ports, so neither works before that. Tests on the capturing fixture
 * swap the process logger for a line sink and restore it afterwards. Peers that unbound cannot
 * play, such as a CNAME answer or a silent server, are built inside the tests. The last tests
 * cover the channel that carries race results and two text helpers.
 */
#include "px/api/gateway/dns.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "px/api/runtime.h"
#include "px/utils/runtime.h"
#include "support/log_lines.h"
#include "support/peer_server.h"
#include "support/unbound_world.h"

namespace {

using namespace std::chrono_literals;
using pexora::test_support::base64_text;
using pexora::test_support::UnboundWorld;
using px::api::DohResolverEntry;
using px::api::UdpResolverEntry;
using px::api::gateway::BoundedChannel;
using px::api::gateway::DnsSettings;
using px::api::gateway::SocketAddress;
using px::api::gateway::TxtGatewayConfig;
using px::api::gateway::TxtRaceChannel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Ends a wait only when something hangs; never reached by a passing run.
constexpr auto kHangLimit = 30s;

// The two documents use both accepted shapes, an object and a bare array, and each fills a
// different list of the result. A lookup that lost one of the two records would leave one list
// empty.
const std::string gw_document = R"({"platform_gateway_url":["https://gw1.example"]})";
const std::string cust_document =
    R"([{"status":true,"ip_domain":"ip.example","domain":"https://api.example"}])";
// Longer than one character-string may be (255 bytes).
const std::string long_document =
    R"({"platform_gateway_url":[")" + std::string(300, 'a') + R"(.example"]})";

// Puts one text into a single TXT record as two quoted character-strings. The long document is 337
// bytes, so 452 characters in Base64, cut into 200 and 252, both within the 255 limit. The text
// must have at least 200 characters, or substr(200) throws.
std::string split_txt(const std::string& text) {
  return "\"" + text.substr(0, 200) + "\" \"" + text.substr(200) + "\"";
}

// One unbound for the whole binary, and the runtime record pointing at it.
class DnsWorld : public ::testing::Environment {
 public:
  // The order matters: doh(), udp() and the CA path all read world, so unbound has to be up before
  // the runtime record is filled in. Ignoring SIGPIPE turns a write to a closed connection into an
  // error return instead of the end of the process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    pexora::test_support::UnboundOptions options;
    options.doh_names = {"doh-a.test", "doh-b.test"};
    // Both records of bad.test are unusable, one at the Base64 step and one at the JSON step, so
    // its lookup succeeds with an empty result. host4.test has both address families while
    // host6.test has only AAAA, which is what the direct resolver's preference is tested with.
    options.local_data = {
        "gw.test. TXT \"" + base64_text(gw_document) + "\"",
        "gw.test. TXT \"" + base64_text(cust_document) + "\"",
        "long.test. TXT " + split_txt(base64_text(long_document)),
        "bad.test. TXT \"not base64!\"",
        "bad.test. TXT \"" + base64_text(R"({"platform_gateway_url":null})") + "\"",
        "host4.test. A 10.1.2.3",
        "host4.test. A 10.1.2.4",
        "host4.test. AAAA 2001:db8::4",
        "host6.test. AAAA 2001:db8::6",
    };
    world = UnboundWorld::start(options);
    // A fatal failure leaves SetUp here, before world is dereferenced below, and googletest then
    // runs none of the tests.
    ASSERT_TRUE(world);

    px::api::ApiRuntime runtime = px::api::default_api_runtime();
    runtime.doh_resolvers = {doh("DoH-A", "doh-a.test"), doh("DoH-B", "doh-b.test")};
    runtime.udp_resolvers = {udp("UDP-A")};
    runtime.extra_ca_file = world->ca_file();
    px::api::init_api_runtime(runtime);

    // The pool stays owned by this class; the process runtime is only handed the raw pointer, so
    // it must be cleared before the pool is destroyed.
    pool = std::make_unique<px::Runtime>(32, 4);
    px::set_process_runtime(pool.get());
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: first nobody can reach the pool through the
    // process pointer, then the pool ends, and unbound goes last so that lookups still finishing
    // in the pool keep their server.
    px::set_process_runtime(nullptr);
    pool.reset();
    world.reset();
  }

  // Callable only once SetUp has started the world. Entries made here share one address and port
  // and differ in label and server name, so the name is what the certificate check turns on.
  static DohResolverEntry doh(std::string label, std::string name) {
    return DohResolverEntry{std::move(label), std::move(name), "127.0.0.1", world->doh_port()};
  }
  static UdpResolverEntry udp(std::string label) {
    return UdpResolverEntry{std::move(label), "127.0.0.1", world->dns_port()};
  }

  // Static, because free functions such as test_settings() and the tests themselves have no
  // pointer to the environment object that googletest holds.
  static inline std::unique_ptr<UnboundWorld> world;
  static inline std::unique_ptr<px::Runtime> pool;
};

// The initializer registers the environment during static initialization, ahead of the test run.
// Googletest takes ownership of the object and deletes it, so nothing here may free it.
[[maybe_unused]] const auto* const dns_world = ::testing::AddGlobalTestEnvironment(new DnsWorld);

// The overloads without settings keep the runtime's own limits (5 s a query),
// which a loaded machine may overrun: a failed lookup is asked again until it
// answers or the hang limit has passed.
template <typename Lookup>
auto answered(const Lookup& lookup) {
  // The limit starts counting after the first attempt, and an attempt begun before it may run past
  // it. The value returned can still be a failure, so callers assert on it.
  auto result = lookup();
  for (const auto until = Clock::now() + kHangLimit; !result && Clock::now() < until;) {
    result = lookup();
  }
  return result;
}

// The lookups are on loopback, yet a loaded machine may take seconds over one,
// so the limits only end a lookup that hangs.
DnsSettings test_settings() {
  DnsSettings settings;
  settings.doh_resolvers = {DnsWorld::doh("DoH-A", "doh-a.test"),
                            DnsWorld::doh("DoH-B", "doh-b.test")};
  // Both UDP entries lead to the same unbound port, so only the label tells which one won a race.
  settings.udp_resolvers = {DnsWorld::udp("UDP-A"), DnsWorld::udp("UDP-B")};
  settings.extra_ca_file = DnsWorld::world->ca_file();
  settings.query_timeout = 30s;
  settings.race_timeout = 60s;
  settings.udp_delay = 100ms;
  // The fallback fails with a text of its own. A test that reaches it by accident therefore fails
  // instead of passing on whatever the machine's own DNS answers, and one that reaches it on
  // purpose can recognise the error.
  settings.system_resolver =
      [](std::string) -> std::expected<std::vector<SocketAddress>, px::AppError> {
    return std::unexpected(px::AppError::e4003(std::make_shared<px::ErrorCause>("no system DNS")));
  };
  return settings;
}

// Captures the gateway's log output for one test at a time. The Debug level is needed because
// several of the expected lines are DEBUG ones. The logger is process-wide, so TearDown has to
// replace it again, or later tests would still write into this sink.
class CapturingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<pexora::test_support::LineCaptureSink>();
    px::log::replace({px::log::Filter({{"px_api::gateway", px::log::Level::Debug}}), sink_});
  }
  void TearDown() override { px::log::replace({}); }
  std::vector<std::string> lines() const { return sink_->lines(); }

  std::shared_ptr<pexora::test_support::LineCaptureSink> sink_;
};

// ---- TXT lookups -----------------------------------------------------------

using TxtLookupTest = CapturingTest;

// The trailing dot marks a fully qualified name and must make no difference. Two spellings over
// two transports give four lookups.
TEST_F(TxtLookupTest, BothTransportsReadEveryTxtRecordOfTheAnswerInOrder) {
  const DnsSettings settings = test_settings();
  for (const std::string host : {"gw.test", "gw.test."}) {
    // UDP goes first, which is why logged[0] below names UDP-A and logged[1] names DoH-A.
    for (const bool over_doh : {false, true}) {
      const auto result =
          over_doh ? px::api::gateway::query_txt_doh(settings.doh_resolvers[0], host, settings)
                   : px::api::gateway::query_txt_udp(settings.udp_resolvers[0], host, settings);
      ASSERT_TRUE(result) << host << " " << over_doh << ": " << result.error().display();
      EXPECT_THAT(result->platform_gateway_urls, ElementsAre("https://gw1.example"));
      ASSERT_EQ(result->cust_domains.size(), 1u);
      EXPECT_EQ(result->cust_domains[0].domain, "https://api.example");
    }
  }
  const auto logged = lines();
  // One INFO line for each of the four successful lookups and no other output. The elapsed time
  // varies between runs, so it is matched by pattern.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_THAT(
      logged[0],
      MatchesRegex(R"(INFO \[Gateway TXT\] UDP-A resolved 2 TXT record\(s\) in [0-9.]+(ms|µs|s))"));
  EXPECT_THAT(
      logged[1],
      MatchesRegex(R"(INFO \[Gateway TXT\] DoH-A resolved 2 TXT record\(s\) in [0-9.]+(ms|µs|s))"));
}

// The cut falls after 200 characters, a multiple of four, so each half would decode as Base64 by
// itself. Neither half is a complete JSON document, though, so only joining them gives the
// address.
TEST_F(TxtLookupTest, ADocumentSplitOverCharacterStringsIsJoined) {
  const DnsSettings settings = test_settings();
  const auto result =
      px::api::gateway::query_txt_udp(settings.udp_resolvers[0], "long.test", settings);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_THAT(result->platform_gateway_urls, ElementsAre(std::string(300, 'a') + ".example"));
}

TEST_F(TxtLookupTest, ANameThatDoesNotExistFailsWithE4003OnBothTransports) {
  const DnsSettings settings = test_settings();
  const auto udp =
      px::api::gateway::query_txt_udp(settings.udp_resolvers[0], "missing.test", settings);
  const auto doh =
      px::api::gateway::query_txt_doh(settings.doh_resolvers[0], "missing.test", settings);
  ASSERT_FALSE(udp);
  ASSERT_FALSE(doh);
  EXPECT_EQ(udp.error().code(), px::ErrorCode::E4003);
  EXPECT_EQ(doh.error().code(), px::ErrorCode::E4003);
  // Both carry the library's wording of the negative answer.
  ASSERT_NE(udp.error().source(), nullptr);
  // The source is asserted non-null first because the comparisons below dereference it.
  ASSERT_NE(doh.error().source(), nullptr);
  EXPECT_EQ(udp.error().source()->display(), "Domain name not found");
  EXPECT_EQ(doh.error().source()->display(), "Domain name not found");
  // A lookup that fails hands its error to the caller without logging it. The DEBUG line for a
  // failure appears only when txt_query_task runs the lookup, as the next tests show.
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(TxtLookupTest, DohCertificateAndTransportFailuresAreLookupErrors) {
  DnsSettings settings = test_settings();
  // A server name the certificate does not carry.
  const auto wrong_name =
      px::api::gateway::query_txt_doh(DnsWorld::doh("DoH-X", "other.test"), "gw.test", settings);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().code(), px::ErrorCode::E4003);
  settings.extra_ca_file.reset();  // the test CA is not trusted by the system
  // Everything but the extra CA equals a lookup that succeeds in the first test, so the failure
  // can only come from the certificate no longer being accepted.
  EXPECT_FALSE(px::api::gateway::query_txt_doh(settings.doh_resolvers[0], "gw.test", settings));
}

TEST_F(TxtLookupTest, TheTaskSendsOnlyNonEmptyResultsAndLogsTheRest) {
  const DnsSettings settings = test_settings();
  const px::api::gateway::ResolverEntry udp = settings.udp_resolvers[0];
  {
    // The task runs on this thread and nobody receives until it returns, so its send must fit into
    // the single slot. With a capacity of 1 it does so without waiting.
    auto [tx, rx] = TxtRaceChannel::make(1);
    px::api::gateway::txt_query_task(udp, "gw.test", std::move(tx), settings);
    px::api::gateway::TxtRaceMessage message;
    ASSERT_EQ(rx.receive_until(Clock::now() + kHangLimit, message), TxtRaceChannel::Status::Value);
    EXPECT_EQ(message.first, "UDP-A");
    EXPECT_THAT(message.second.platform_gateway_urls, ElementsAre("https://gw1.example"));
    // The sender was moved into the task and is gone when the task returns. The channel therefore
    // reports Closed once its one value is taken, rather than running into the limit.
    EXPECT_EQ(rx.receive_until(Clock::now() + kHangLimit, message), TxtRaceChannel::Status::Closed);
  }
  // The two hosts take the two paths without a message: bad.test answers but both its records are
  // dropped, and missing.test fails outright. In both cases the receiver learns of the end only
  // through the channel closing.
  for (const std::string host : {"bad.test", "missing.test"}) {
    auto [tx, rx] = TxtRaceChannel::make(1);
    px::api::gateway::txt_query_task(udp, host, std::move(tx), settings);
    px::api::gateway::TxtRaceMessage message;
    EXPECT_EQ(rx.receive_until(Clock::now() + kHangLimit, message), TxtRaceChannel::Status::Closed)
        << host;
  }
  const auto logged = lines();
  EXPECT_THAT(logged, Contains(StartsWith("WARN [Gateway TXT] UDP-A parse failed: ")));
  EXPECT_THAT(logged, Contains("DEBUG [Gateway TXT] UDP-A returned empty"));
  EXPECT_THAT(logged, Contains(StartsWith("DEBUG [Gateway TXT] UDP-A failed: ")));
  // The empty line comes after the WARN lines of its records.
  const auto warn = std::find_if(logged.begin(), logged.end(),
                                 [](const std::string& l) { return l.starts_with("WARN"); });
  const auto empty =
      std::find(logged.begin(), logged.end(), "DEBUG [Gateway TXT] UDP-A returned empty");
  // If no WARN line was found, warn is end() and the comparison fails. A missing "returned empty"
  // line would pass here, but the Contains check above catches it.
  EXPECT_LT(warn, empty);
}

TEST_F(TxtLookupTest, ATaskThatFinishesAfterTheRaceEndsQuietly) {
  const DnsSettings settings = test_settings();
  // The receiver is moved into a variable of an inner block and destroyed at its closing brace,
  // since a structured binding cannot be ended early by itself. The task then starts with nobody
  // listening.
  auto [tx, rx] = TxtRaceChannel::make(1);
  { [[maybe_unused]] auto gone = std::move(rx); }
  // A send that waited for the gone receiver would never return.
  const auto started = Clock::now();
  px::api::gateway::txt_query_task(settings.udp_resolvers[0], "gw.test", std::move(tx), settings);
  EXPECT_LT(Clock::now() - started, kHangLimit);
  // The line comes from the lookup, which did succeed. The refused send adds nothing to the log.
  EXPECT_THAT(lines(),
              ElementsAre(StartsWith("INFO [Gateway TXT] UDP-A resolved 2 TXT record(s)")));
}

// A DoH peer of our own, for answers unbound does not give: a CNAME on the
// way and two TXT records in one answer. It records how it was asked.
class FakeDohServer {
 public:
  // Serves the certificate and key found in the given directory. The port is bound before the
  // thread starts, so port() is final when the constructor returns. The wait for is_running()
  // keeps a quick destructor from calling stop() before the server listens, which would leave
  // join() waiting.
  explicit FakeDohServer(const std::filesystem::path& dir)
      : server_((dir / "server.pem").c_str(), (dir / "server.key").c_str()) {
    server_.Post("/dns-query", [this](const httplib::Request& req, httplib::Response& res) {
      content_type = req.get_header_value("Content-Type");
      // The reply repeats the first two bytes of the query, its ID, by which a client matches
      // answers to questions. The counts that follow announce one question and three answers,
      // matching the records appended below. The explicit length of 10 keeps the zero bytes that
      // would otherwise end the literal.
      const std::string& q = req.body;
      // Echo the question, then a CNAME and two TXT records.
      std::string reply =
          q.substr(0, 2) + std::string("\x81\x80\x00\x01\x00\x03\x00\x00\x00\x00", 10);
      // Copies what follows the 12-byte header, so the question name stands at offset 12 of the
      // reply too. The CNAME's owner is a compression pointer to exactly that offset.
      reply += q.substr(12);
      // Writes one resource record: owner, type, class and time to live, then the data behind its
      // length. Numbers go out high byte first, so type 16 becomes 00 10.
      const auto rr = [](std::uint16_t type, const std::string& rdata, const std::string& owner) {
        std::string out = owner;
        out += static_cast<char>(type >> 8);
        out += static_cast<char>(type & 0xFF);
        out += std::string("\x00\x01\x00\x00\x00\x3c", 6);
        out += static_cast<char>(rdata.size() >> 8);
        out += static_cast<char>(rdata.size() & 0xFF);
        return out + rdata;
      };
      // A name on the wire is a run of length-prefixed labels ending in a zero byte: 1 + 6 + 1 + 4
      // + 1 = 13 bytes. The length is passed because the final zero belongs to the name.
      const std::string target("\x06target\x04test\x00", 13);
      // Type 5 is CNAME. It ties the name asked for to target.test, which owns both TXT records.
      reply += rr(5, target, std::string("\xC0\x0C", 2));
      for (const std::string& doc : {base64_text(gw_document), base64_text(cust_document)}) {
        // Type 16 is TXT, whose data is a character-string with a one-byte length in front. The
        // two texts have 64 and 100 characters, so one string each is enough; a document beyond
        // 255 would have to be split.
        reply += rr(16, static_cast<char>(doc.size()) + doc, target);
      }
      res.set_content(reply, "application/dns-message");
    });
    pexora::test_support::use_peer_timeouts(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind() return, and only then can the join finish. Skipping the join
  // would end the process, as destroying a joinable std::thread terminates it.
  ~FakeDohServer() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  // Written on the server's thread while it handles a request, so read it only after the lookup
  // that caused the request has returned.
  std::string content_type;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TxtLookupTest, RecordsOfOtherTypesInTheAnswerAreLeftOut) {
  FakeDohServer fake(DnsWorld::world->ca_file().parent_path());
  const DnsSettings settings = test_settings();
  // The fake serves the world's own certificate, so the entry keeps the server name doh-a.test and
  // changes only the label and the port.
  const DohResolverEntry entry{"DoH-Fake", "doh-a.test", "127.0.0.1", fake.port()};
  const auto result = px::api::gateway::query_txt_doh(entry, "alias.test", settings);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(fake.content_type, "application/dns-message");
  EXPECT_THAT(result->platform_gateway_urls, ElementsAre("https://gw1.example"));
  EXPECT_EQ(result->cust_domains.size(), 1u);
  // The answer holds three records, yet the line counts two: the CNAME is left out before
  // counting.
  EXPECT_THAT(lines(),
              ElementsAre(StartsWith("INFO [Gateway TXT] DoH-Fake resolved 2 TXT record(s) in ")));
}

TEST(TxtLookupRuntime, TheRuntimeTablesAreTheDefaultSettings) {
  // Two entries, as SetUp installed them, and not the four public ones that default_api_runtime()
  // starts with. This shows that the table follows the installed record.
  ASSERT_EQ(px::api::gateway::doh_resolver_table().size(), 2u);
  const auto result = answered([] {
    return px::api::gateway::query_txt_doh(px::api::gateway::doh_resolver_table()[1], "gw.test");
  });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->empty());
  const auto udp = answered([] {
    return px::api::gateway::query_txt_udp(px::api::gateway::udp_resolver_table()[0], "gw.test");
  });
  ASSERT_TRUE(udp) << udp.error().display();
  // These are the limits that the overloads without settings work under. test_settings() widens
  // them to 30 s and 60 s and shortens the UDP delay to 100 ms.
  const DnsSettings settings = px::api::gateway::dns_settings_from_runtime();
  EXPECT_EQ(settings.query_timeout, 5s);
  EXPECT_EQ(settings.race_timeout, 8s);
  EXPECT_EQ(settings.udp_delay, 200ms);
}

TEST_F(TxtLookupTest, SpawnedTasksCloseTheRaceChannelWhenTheLastOneEnds) {
  // The settings are shared because the spawned tasks run on the pool, apart from this function,
  // and need them for as long as their lookups last.
  const auto settings = std::make_shared<const DnsSettings>(test_settings());
  auto [tx, rx] = TxtRaceChannel::make(1);
  px::api::gateway::spawn_txt_query_task(settings->udp_resolvers[0], "missing.test", tx, settings);
  px::api::gateway::spawn_txt_query_task(settings->doh_resolvers[0], "gw.test", tx, settings);
  // Drops the test's own sender. While it lived, the channel could not close, and the last receive
  // would end in a timeout instead of Closed.
  tx.reset();
  px::api::gateway::TxtRaceMessage message;
  ASSERT_EQ(rx.receive_until(Clock::now() + kHangLimit, message), TxtRaceChannel::Status::Value);
  // The lookup of missing.test sends nothing, so the only message is the DoH one, whichever task
  // ends first.
  EXPECT_EQ(message.first, "DoH-A");
  EXPECT_EQ(rx.receive_until(Clock::now() + kHangLimit, message), TxtRaceChannel::Status::Closed);
}

TEST(ApiRuntimeClient, TakesTheRuntimeUserAgentAndCa) {
  const px::http::Client client = px::api::build_http_client();
  EXPECT_EQ(client.options().request_timeout, 30s);
  EXPECT_EQ(client.options().user_agent, px::api::api_runtime().user_agent);
  // SetUp put this path into the installed record, so finding it in the client shows that the
  // builder reads that record rather than the defaults.
  EXPECT_EQ(client.options().extra_ca_file, DnsWorld::world->ca_file());
}

TEST(DefaultRuntime, NamesThePublicResolversInTableOrder) {
  // Built afresh, so the loopback resolvers that SetUp put into its own copy do not show here.
  // Labels are collected DoH first, then UDP, and the expected list follows that order.
  const px::api::ApiRuntime runtime = px::api::default_api_runtime();
  std::vector<std::string> labels;
  for (const auto& e : runtime.doh_resolvers) {
    labels.push_back(e.label);
    EXPECT_EQ(e.port, 443);
    EXPECT_FALSE(e.server_name.empty());
  }
  for (const auto& e : runtime.udp_resolvers) {
    labels.push_back(e.label);
    EXPECT_EQ(e.port, 53);
  }
  EXPECT_THAT(labels, ElementsAre("DoH-DNSPod", "DoH-AliDNS", "DoH-Cloudflare", "DoH-Google",
                                  "UDP-AliDNS", "UDP-DNSPod", "UDP-Google"));
}

// ---- the direct resolver ---------------------------------------------------

using DirectResolveTest = CapturingTest;

TEST_F(DirectResolveTest, ARecordsWinOverAaaaAndAaaaServesWhenThereIsNoA) {
  DnsSettings settings = test_settings();
  // The UDP resolvers are held back past the end of every race, so the DoH
  // ones win however slow the machine is; the limits only end a lookup that
  // would otherwise hang.
  settings.udp_delay = 10min;
  settings.query_timeout = 20s;
  settings.race_timeout = 30s;
  // Whole lists are compared, so the AAAA address of host4.test must not turn up beside its two A
  // addresses. Ports are 0, since only a host is resolved.
  struct Case {
    std::string host;
    std::vector<SocketAddress> want;
  } cases[] = {
      {"host4.test", {{"10.1.2.3", 0}, {"10.1.2.4", 0}}},
      {"host6.test", {{"2001:db8::6", 0}}},
      {"10.9.8.7", {{"10.9.8.7", 0}}},  // a literal needs no query
      {"::1", {{"::1", 0}}},
  };
  for (const Case& c : cases) {
    const auto result = px::api::gateway::dns_direct_resolve(c.host, settings);
    ASSERT_TRUE(result) << c.host << ": " << result.error().display();
    EXPECT_EQ(*result, c.want) << c.host;
  }
  // Only the DoH resolvers answer, and each answer ends its race; the held
  // UDP lookups end with it instead of waiting out their delay.
  for (const std::string& line : lines()) {
    // Address literals cause no "resolved via" line, so only the two named hosts are checked here:
    // two addresses for host4.test and one for host6.test.
    if (line.find(" resolved via ") != std::string::npos) {
      EXPECT_THAT(line,
                  MatchesRegex(R"(DEBUG \[DNS Direct\] .* resolved via DoH-[AB]: [12] addrs)"));
    }
  }
  EXPECT_THAT(lines(), Contains("DEBUG [DNS Direct] Resolving via DoH+UDP race: host4.test"));
}

TEST_F(DirectResolveTest, UdpResolversAnswerAfterTheirDelay) {
  DnsSettings settings = test_settings();
  // Without DoH entries nothing can answer before the UDP delay has passed, so the elapsed time
  // must reach 150 ms. Either UDP entry may win, as both ask the same server.
  settings.doh_resolvers.clear();
  settings.udp_delay = 150ms;
  const auto started = Clock::now();
  const auto result = px::api::gateway::dns_direct_resolve("host4.test", settings);
  ASSERT_TRUE(result);
  EXPECT_GE(Clock::now() - started, 150ms);
  EXPECT_THAT(
      lines(),
      Contains(MatchesRegex(R"(DEBUG \[DNS Direct\] host4.test resolved via UDP-[AB]: 2 addrs)")));
}

TEST_F(DirectResolveTest, WhenEveryResolverFailsTheSystemResolverIsAskedAtOnce) {
  DnsSettings settings = test_settings();
  // Far beyond any lookup: ending before it shows the race was not waited out.
  settings.race_timeout = 10min;
  const auto started = Clock::now();
  const auto failed = px::api::gateway::dns_direct_resolve("missing.test", settings);
  EXPECT_LT(Clock::now() - started, settings.race_timeout);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), px::ErrorCode::E4003);
  ASSERT_NE(failed.error().source(), nullptr);
  // This text belongs to the fallback set in test_settings(). A resolver's own error would read
  // "Domain name not found", so the caller gets the last failure, not the first.
  EXPECT_EQ(failed.error().source()->display(), "no system DNS");
  // The match is exact: the failures of the four single resolvers leave no line of their own at
  // this level of capture.
  EXPECT_THAT(lines(),
              ElementsAre("DEBUG [DNS Direct] Resolving via DoH+UDP race: missing.test",
                          "WARN [DNS Direct] All DoH+UDP servers failed for missing.test",
                          "WARN [DNS Direct] Falling back to system DNS for missing.test"));

  // An empty system answer is an empty list, not an error.
  settings.system_resolver = [](std::string) {
    return std::expected<std::vector<SocketAddress>, px::AppError>(std::vector<SocketAddress>{});
  };
  const auto empty = px::api::gateway::dns_direct_resolve("missing.test", settings);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

// Lets go the lookups held by the silent peers of the test below: the DoH
// one sees its connection closed, the UDP one a SERVFAIL to its query.
void release_silent_peers(int udp, int tcp) {
  pollfd connection{tcp, POLLIN, 0};
  // Waits at most 30000 ms for the DoH lookup's connection. accept() is called only when one is
  // pending, so the test cannot block there if none ever arrives.
  const int limit_ms = static_cast<int>(std::chrono::milliseconds(kHangLimit).count());
  if (::poll(&connection, 1, limit_ms) == 1) ::close(::accept(tcp, nullptr, nullptr));
  pexora::test_support::answer_servfail(udp);
}

TEST_F(DirectResolveTest, SilentResolversEndTheRaceAtItsLimit) {
  // A UDP port nobody reads and a TCP port that never speaks TLS, until the
  // test lets them go.
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, so the kernel picks a free one for each socket. bind() does not
  // write the choice back, which lets both calls share addr and makes port_of necessary.
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for the kernel to complete the TCP connection. The client then waits for a
  // TLS answer that does not come, which is the silence wanted here.
  ASSERT_EQ(::listen(tcp, 16), 0);
  const auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  };

  DnsSettings settings = test_settings();
  settings.doh_resolvers = {{"DoH-Silent", "doh-a.test", "127.0.0.1", port_of(tcp)}};
  settings.udp_resolvers = {{"UDP-Silent", "127.0.0.1", port_of(udp)}};
  // With no delay the UDP query goes out at the start of the race, so both kinds of resolver are
  // waiting when the 300 ms are over.
  settings.udp_delay = 0ms;
  // The lookups could only end at their own limit, far beyond the race's.
  settings.query_timeout = 10min;
  settings.race_timeout = 300ms;
  // No resolver in this test knows this address, so getting it back proves that the fallback
  // answered. The callback also checks that the host name reaches it unchanged.
  settings.system_resolver = [](std::string host) {
    EXPECT_EQ(host, "host4.test");
    return std::expected<std::vector<SocketAddress>, px::AppError>(
        std::vector<SocketAddress>{{"192.0.2.1", 0}});
  };
  const auto started = Clock::now();
  const auto result = px::api::gateway::dns_direct_resolve("host4.test", settings);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::vector<SocketAddress>{{"192.0.2.1", 0}}));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, settings.query_timeout);
  EXPECT_THAT(lines(), Contains("WARN [DNS Direct] DoH+UDP race timeout (300ms) for host4.test"));
  // The held lookups end now rather than at their limit, which the pool's
  // shutdown would wait for.
  release_silent_peers(udp, tcp);
  ::close(udp);
  ::close(tcp);
}

TEST(DirectResolveRuntime, UsesTheRuntimeTablesAndTheSystemResolver) {
  // A race that overran its limit ends at the system resolver, which does not
  // know the name: asked again.
  const auto result = answered([] { return px::api::gateway::dns_direct_resolve("host6.test"); });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (std::vector<SocketAddress>{{"2001:db8::6", 0}}));
  // localhost is refused by unbound and comes from the system.
  const auto local = px::api::gateway::dns_direct_resolve("localhost");
  ASSERT_TRUE(local) << local.error().display();
  // Contains rather than an exact list, because a system may also give the IPv6 loopback address
  // for localhost.
  EXPECT_THAT(*local, Contains(SocketAddress{"127.0.0.1", 0}));
  for (const auto& a : *local) EXPECT_EQ(a.port, 0);
}

// ---- helpers ---------------------------------------------------------------

TEST(BoundedChannelTest, ClosesWithTheLastSenderAndRefusesSendsAfterTheReceiver) {
  using Channel = BoundedChannel<int>;
  {
    // One slot and two senders, the second being a copy. The channel counts as open until both are
    // gone.
    auto [tx, rx] = Channel::make(1);
    auto copy = tx;
    ASSERT_TRUE(tx.send(1));
    std::thread later([tx2 = std::move(copy)]() mutable {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(tx2.send(2));  // waited for room
    });
    // The thread's copy is now the last sender. The channel has to stay open over the 50 ms pause,
    // so the second receive waits for the 2 instead of reporting Closed.
    tx.reset();
    int v = 0;
    EXPECT_EQ(rx.receive_until(Clock::now() + kHangLimit, v), Channel::Status::Value);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(rx.receive_until(Clock::now() + kHangLimit, v), Channel::Status::Value);
    EXPECT_EQ(v, 2);
    later.join();
    EXPECT_EQ(rx.receive_until(Clock::now() + kHangLimit, v), Channel::Status::Closed);
  }
  {
    auto [tx, rx] = Channel::make(1);
    int v = 0;
    // Empty but with a living sender, so the result is Timeout. Closed is kept for the case where
    // no value can come any more.
    EXPECT_EQ(rx.receive_until(Clock::now() + 20ms, v), Channel::Status::Timeout);
    ASSERT_TRUE(tx.send(7));
    // A value that is ready when the limit has passed still counts.
    EXPECT_EQ(rx.receive_until(Clock::now() - 1s, v), Channel::Status::Value);
    EXPECT_EQ(v, 7);
    ASSERT_TRUE(tx.send(8));
    // The 8 fills the only slot, so this send can end only when the receiver goes, and then it
    // reports false. The pause below gives the thread time to start waiting.
    std::thread blocked([&tx] { EXPECT_FALSE(tx.send(9)); });  // full until the receiver goes
    std::this_thread::sleep_for(30ms);
    { [[maybe_unused]] auto gone = std::move(rx); }
    blocked.join();
    // With the receiver gone a send is refused even though nothing will ever make room again.
    EXPECT_FALSE(tx.send(10));
  }
}

TEST(FormatElapsed, WritesEverySignificantDigitInTheLargestFittingUnit) {
  // The unit is the largest one that leaves at least 1 before the point: 87500 µs is below a
  // second and becomes 87.5ms. Zeros at the end are dropped, while one nanosecond over a second
  // keeps all nine decimals. Zero falls to the smallest unit.
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {1204ms, "1.204s"}, {87500us, "87.5ms"}, {15us, "15µs"},
      {900ns, "900ns"},   {8s, "8s"},          {1000000001ns, "1.000000001s"},
      {1500ns, "1.5µs"},  {0ns, "0ns"},        {300ms, "300ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(px::api::gateway::format_elapsed(c.d), c.text);
}

// An IPv6 address is full of colons itself, so without the brackets the port could not be told
// apart from its last group.
TEST(SocketAddressText, BracketsIpv6) {
  EXPECT_EQ((SocketAddress{"10.0.0.1", 0}).to_string(), "10.0.0.1:0");
  EXPECT_EQ((SocketAddress{"2001:db8::1", 443}).to_string(), "[2001:db8::1]:443");
}

}  // namespace
