// The domain mask and the TXT configuration race with its cache, against
// unbound and loopback HTTP servers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "px/api/domain_mask.h"
#include "px/api/gateway/txt_fetch.h"
#include "px/api/metadata_store.h"
#include "px/api/runtime.h"
#include "px/utils/runtime.h"
#include "px/utils/time.h"
#include "support/log_capture.h"
#include "support/map_metadata_backend.h"
#include "support/peer_server.h"
#include "support/unbound_world.h"

namespace px::api {
namespace {

using namespace std::chrono_literals;
using pexora::test_support::LogCapture;
using pexora::test_support::UnboundWorld;

using MapBackend = pexora::test_support::MapMetadataBackend;

// The one useful TXT answer: one gateway URL and no customer domains, which is where the counts
// "cust_domains=0, gateway_urls=1" in the race's log line come from.
const char* kGatewayDoc = R"({"platform_gateway_url":["https://gw-a.example"],"cust_domain":[]})";

// Holds what the tests share: a local DNS server, an in-memory metadata store and the process
// runtime. The store is created during static initialization, so it already exists when SetUp
// registers it, and tests reach into its entries directly to plant or inspect cached values.
struct World : ::testing::Environment {
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    pexora::test_support::UnboundOptions options;
    // Zone lines for the local server, with each document in base64 as the TXT value. The document
    // of empty.test is valid but has no URL, so it is an answer that the fetch must pass over.
    options.local_data = {
        "gw1.test. TXT \"" + pexora::test_support::base64_text(kGatewayDoc) + "\"",
        "empty.test. TXT \"" + pexora::test_support::base64_text(R"({"platform_gateway_url":[]})") +
            "\"",
    };
    unbound = UnboundWorld::start(options);
    ASSERT_TRUE(unbound);
    init_metadata_store(store);
    ApiRuntime runtime = default_api_runtime();
    runtime.doh_resolvers.clear();  // the mask's own lookups use the system resolver
    runtime.udp_resolvers.clear();
    init_api_runtime(runtime);
    pool = std::make_unique<px::Runtime>(32, 4);
    px::set_process_runtime(pool.get());
  }
  void TearDown() override {
    // The process-wide pointer is taken back before the pool is destroyed, so nothing can pick up
    // a pool that is gone. The DNS server goes last, after the pool whose tasks may still be
    // querying it.
    px::set_process_runtime(nullptr);
    pool.reset();
    unbound.reset();
  }
  static inline std::unique_ptr<UnboundWorld> unbound;
  static inline std::shared_ptr<MapBackend> store = std::make_shared<MapBackend>();
  static inline std::unique_ptr<px::Runtime> pool;
};

// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] const auto* const world = ::testing::AddGlobalTestEnvironment(new World);

// Settings with the local server as the only resolver. The port is known only once World::SetUp
// has started the server, so this must be called from a running test and not from a static
// initializer.
gateway::DnsSettings udp_settings() {
  gateway::DnsSettings s;
  s.udp_resolvers = {{"UDP-Loop", "127.0.0.1", World::unbound->dns_port()}};
  // Only end a lookup that hangs.
  s.query_timeout = 30s;
  s.race_timeout = 60s;
  s.udp_delay = 0ms;
  return s;
}

// ---- the TXT configuration and its cache ----

class TxtFetchTest : public ::testing::Test {
 protected:
  // Without this a configuration cached by one test would be served to the next one, and its DNS
  // lookups would never happen.
  void SetUp() override {
    std::lock_guard lock(World::store->mutex);
    World::store->entries.clear();
  }
  // Plants a cache entry that looks `age` old by writing its timestamp and document straight into
  // the store. A negative age gives a timestamp in the future.
  void stored(std::chrono::seconds age, std::string config) {
    const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - age);
    World::store->entries["Qelvolink_txt_cache_time"] = px::rfc3339_utc(t);
    World::store->entries["Qelvolink_txt_gateway_config"] = std::move(config);
  }
};

TEST_F(TxtFetchTest, BlankHostsAreSkippedAndTheFirstUsefulAnswerIsCached) {
  LogCapture logs;
  const std::vector<std::string> hosts{"  ", "empty.test", "gw1.test"};
  auto config = gateway::fetch_gateway_txt_config(hosts, udp_settings());
  EXPECT_EQ(config.platform_gateway_urls, (std::vector<std::string>{"https://gw-a.example"}));
  // A skipped host still counts in the numbering: the blank one is 1 of 3, so the first line
  // logged is for 2 of 3.
  EXPECT_FALSE(logs.any_contains("Trying host 1/3"));
  EXPECT_TRUE(logs.contains("[Gateway TXT] Trying host 2/3: empty.test"));
  EXPECT_TRUE(logs.contains("[Gateway TXT] empty.test returned empty config, trying next"));
  EXPECT_TRUE(logs.contains("[Gateway TXT] Race winner: UDP-Loop, cust_domains=0, gateway_urls=1"));
  // The stored text is read back with the production reader, so the written form and the read form
  // are checked against each other.
  auto cached =
      gateway::read_txt_gateway_config(World::store->entries["Qelvolink_txt_gateway_config"]);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, config);
  EXPECT_TRUE(World::store->entries["Qelvolink_txt_cache_time"].ends_with("+00:00"));
}

TEST_F(TxtFetchTest, TheCacheServesForThreeHundredSeconds) {
  const std::string cached =
      R"({"cust_domains":[],"platform_gateway_urls":["https://cached.example"]})";
  const std::vector<std::string> hosts{"gw1.test"};
  struct Case {
    std::chrono::seconds age;
    // The limit is inclusive: 300 s is served and 301 s is not. A timestamp 60 s in the future, as
    // after the clock was set back, also counts as fresh. The cached URL differs from the one in
    // DNS, so the result itself tells which source answered.
    const char* want;
  } cases[] = {{300s, "https://cached.example"},
               {-60s, "https://cached.example"},
               {301s, "https://gw-a.example"}};
  for (const Case& c : cases) {
    stored(c.age, cached);
    LogCapture logs;
    auto config = gateway::fetch_gateway_txt_config(hosts, udp_settings());
    ASSERT_EQ(config.platform_gateway_urls.size(), 1u);
    EXPECT_EQ(config.platform_gateway_urls[0], c.want);
    EXPECT_EQ(logs.contains("[Gateway TXT] Using cached config"), c.age != 301s);
    EXPECT_EQ(logs.contains("[Gateway TXT] Cache expired (301s > 300s)"), c.age == 301s);
  }
  // A cached document without its required key is no cache, silently.
  stored(0s, R"({"cust_domains":[]})");
  LogCapture logs;
  EXPECT_EQ(gateway::fetch_gateway_txt_config(hosts, udp_settings()).platform_gateway_urls.at(0),
            "https://gw-a.example");
  EXPECT_FALSE(logs.any_contains("cache ("));
}

TEST_F(TxtFetchTest, TheRaceEndsWhenEveryResolverFailedOrAtItsLimit) {
  LogCapture logs;
  const std::vector<std::string> none{"none.test"};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(gateway::fetch_gateway_txt_config(none, udp_settings()).empty());
  // The limit is 60 s, so finishing earlier shows that the race ended when its only resolver had
  // failed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, udp_settings().race_timeout)
      << "no wait for the limit";
  EXPECT_TRUE(logs.contains("[Gateway TXT] All DNS servers failed or returned empty"));
  EXPECT_TRUE(logs.contains("[Gateway TXT] All hosts failed, returning empty config"));

  // A resolver that never answers: the race gives up at its limit.
  // A bound UDP socket that reads nothing: queries to it are never answered.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the kernel picks a free one; getsockname then reads it
  // back for the resolver entry.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  gateway::DnsSettings s = udp_settings();
  s.udp_resolvers = {{"UDP-Silent", "127.0.0.1", ntohs(addr.sin_port)}};
  s.query_timeout = 10min;  // only the race's limit can end it
  s.race_timeout = 200ms;
  LogCapture timeout_logs;
  // The race is called directly, without the host list and the cache around it, and a timeout
  // gives an empty config just as a failed lookup does.
  EXPECT_TRUE(gateway::race_txt_lookup("gw1.test", s).empty());
  EXPECT_TRUE(timeout_logs.contains("[Gateway TXT] DNS race timeout (8s)"));
  // The held query ends now rather than at its limit, which the pool's
  // shutdown would wait for.
  pexora::test_support::answer_servfail(silent);
  ::close(silent);
}

// ---- the domain mask ----

class Peer {
 public:
  Peer() {
    // Answers GET requests on whatever path and records the Host header. The handler runs on the
    // server's threads while the test reads the list, hence the mutex.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      hosts_.push_back(req.get_header_value("Host"));
      res.set_content(R"({"data":{}})", "application/json");
    });
    pexora::test_support::use_peer_timeouts(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server thread runs would be missed, and its join hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The listening call returns only after the stop, so joining first would block for good.
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, or an empty text when no request has arrived yet.
  std::string last_host() {
    std::lock_guard lock(mutex_);
    return hosts_.empty() ? "" : hosts_.back();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> hosts_;
};

DomainMaskConfig mask_for(int port, std::optional<std::string> host_override = std::nullopt) {
  DomainMaskConfig m;
  m.ip_domain = "localhost";
  m.domain = fmt::format("http://panel.mask.test:{}", port);
  m.enabled = true;
  m.target_domain = m.domain;
  m.host_override = std::move(host_override);
  return m;
}

TEST(DomainMask, RefusesBadSettingsAndKeepsTheRecord) {
  // A good record comes first, so that the loop can see that a refused one leaves it in place.
  // Port 1 is never contacted; it only marks this record.
  ASSERT_TRUE(set_domain_mask(mask_for(1)).has_value());
  struct Case {
    DomainMaskConfig config;
    const char* error;
  };
  DomainMaskConfig blank = mask_for(1);
  blank.domain = "   ";
  DomainMaskConfig ftp = mask_for(1);
  ftp.target_domain = "ftp://panel.mask.test";
  DomainMaskConfig bare = mask_for(1);
  bare.target_domain = "panel.mask.test";
  for (const Case& c : {Case{blank, "Invalid cust_domain: empty domain/ip_domain"},
                        Case{ftp, "Invalid target_domain: must be http/https"},
                        Case{bare, "Invalid target_domain: must be http/https"}}) {
    auto set = set_domain_mask(c.config);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), c.error);
    EXPECT_EQ(current_domain_mask()->target_domain, "http://panel.mask.test:1");
  }
  DomainMaskConfig off;  // disabled, every text empty
  // A disabled mask is accepted without its texts being checked, and it removes the current record
  // instead of storing an empty one.
  EXPECT_TRUE(set_domain_mask(off).has_value());
  EXPECT_FALSE(current_domain_mask().has_value());
}

// A mask of the test's own whose clock the test moves forward.
struct ClockedMask {
  std::atomic<std::chrono::seconds> offset{std::chrono::seconds(0)};
  // The clock is the real one plus the offset, so expiry can be reached without waiting. It
  // captures `this` and reads `offset`, which is why offset is declared first and the object must
  // stay where it was built.
  DomainMask mask{[this] { return std::chrono::steady_clock::now() + offset.load(); }};
};

TEST(DomainMask, ClientsReachTheTargetThroughTheIpDomainAndCacheItsAddresses) {
  ClockedMask clocked;
  Peer peer;
  const std::string url = fmt::format("http://panel.mask.test:{}/x", peer.port());
  // A missing override and a blank one both leave the target's own name and port as the Host
  // header. The third is trimmed, and replaces the header whole, without a port.
  struct Case {
    std::optional<std::string> override_host;
    std::string want_host;
  } cases[] = {{std::nullopt, fmt::format("panel.mask.test:{}", peer.port())},
               {std::string("  "), fmt::format("panel.mask.test:{}", peer.port())},
               {std::string(" front.example "), "front.example"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(clocked.mask.set(mask_for(peer.port(), c.override_host)).has_value());
    LogCapture logs;
    // The first round has to resolve the ip domain and the second finds it cached, giving one log
    // line of each kind. As every case expects both lines, setting a mask must also drop the
    // addresses cached for the one before.
    for (int i = 0; i < 2; ++i) {
      auto client = clocked.mask.client(30s, "UA/1");
      ASSERT_TRUE(client.has_value()) << client.error().display();
      auto got = client->get(url);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(peer.last_host(), c.want_host);
      // HTTP/1 is forced only when an override is in force; the blank override does not count as
      // one.
      EXPECT_EQ(client->options().http1_only, c.want_host == "front.example");
      // A proxy from the environment would do its own lookup of the target and so bypass the
      // mask's addresses.
      EXPECT_FALSE(client->options().proxy_from_environment);
    }
    EXPECT_TRUE(
        logs.any_contains("[DomainMask] resolve_to_addrs: target_host=panel.mask.test, "
                          "ip_domain=localhost, addrs=["));
    EXPECT_TRUE(
        logs.any_contains("[DomainMask] resolve_to_addrs (cached): target_host=panel.mask.test"));
  }
  // Past 300 seconds the ip domain is resolved again.
  clocked.offset = clocked.offset.load() + 301s;
  LogCapture later;
  ASSERT_TRUE(clocked.mask.client(30s, "UA/1").has_value());
  EXPECT_FALSE(later.any_contains("(cached)"));
  // With the mask gone the client is built without resolve entries or pinned hosts, so names are
  // looked up in the ordinary way.
  clocked.mask.clear();
  auto plain = clocked.mask.client(30s, "UA/1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->options().resolve.empty());
  EXPECT_TRUE(plain->options().pinned_hosts.empty());
  // Without a mask a client keeps an HTTP client's default proxy behaviour.
  EXPECT_TRUE(plain->options().proxy_from_environment);
}

TEST(DomainMask, AMaskedClientTakesEveryPortAndLookupThroughTheMask) {
  ClockedMask clocked;
  // Two servers on different ports: the port in the recorded Host header and the server that
  // recorded it show where a request went.
  Peer own;
  Peer other;
  ASSERT_TRUE(clocked.mask.set(mask_for(own.port())).has_value());
  auto client = clocked.mask.client(30s, "UA/1");
  ASSERT_TRUE(client.has_value()) << client.error().display();

  // A port of the target other than the one it was given with.
  auto elsewhere = client->get(fmt::format("http://Panel.Mask.Test:{}/x", other.port()));
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().message;
  EXPECT_EQ(other.last_host(), fmt::format("panel.mask.test:{}", other.port()));

  // The target in another spelling goes to the mask's resolver, which
  // answers from the slot's cache and asks again once that has expired.
  const std::string dotted = fmt::format("http://panel.mask.test.:{}/x", own.port());
  LogCapture logs;
  ASSERT_TRUE(client->get(dotted).has_value());
  EXPECT_TRUE(logs.any_contains("[DomainMask] Using cached IPs for panel.mask.test: "));
  EXPECT_FALSE(logs.any_contains("[DomainMask] Resolving ip_domain"));
  clocked.offset = clocked.offset.load() + 301s;
  // The same client is used again, so the new lookup is made at request time and does not need a
  // client built after the expiry.
  ASSERT_TRUE(client->get(dotted).has_value());
  EXPECT_TRUE(logs.any_contains("[DomainMask] Resolving ip_domain: localhost"));

  // Any other name: the system resolver's answer.
  auto plain = client->get(fmt::format("http://localhost:{}/x", other.port()));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(other.last_host(), fmt::format("localhost:{}", other.port()));
  clocked.mask.clear();
}

TEST(DomainMask, TheResolverAnswersOnlyTheTargetHostWithTheIpDomain) {
  // This test uses the process-wide mask, because resolve_ip_domain takes only a name.
  DomainMaskConfig m = mask_for(1);
  m.target_domain = "https://Panel.Mask.Test";
  ASSERT_TRUE(set_domain_mask(m).has_value());
  // Each spelling must match the target: letter case, a trailing dot and a port are all ignored in
  // the comparison.
  for (const char* name : {"panel.mask.test", "PANEL.mask.test.", "panel.mask.test:443"}) {
    auto got = resolve_ip_domain(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_FALSE(got->empty()) << name;
  }
  // The ip domain localhost does resolve, so a failure here proves that a foreign name was not
  // answered with it.
  EXPECT_FALSE(resolve_ip_domain("other.invalid").has_value());

  // No address for the ip domain: the asked name goes to the system
  // resolver, which knows no name under .invalid either.
  m.ip_domain = "no-such-host.invalid";
  m.target_domain = "https://panel.mask.invalid";
  ASSERT_TRUE(set_domain_mask(m).has_value());
  LogCapture logs;
  EXPECT_FALSE(resolve_ip_domain("panel.mask.invalid").has_value());
  EXPECT_TRUE(logs.any_contains("[DomainMask] Failed to resolve ip_domain no-such-host.invalid: "));
  // Removes the process-wide record, so that a test run after this one does not start with a mask
  // in force.
  clear_domain_mask();
}

}  // namespace
}  // namespace px::api
