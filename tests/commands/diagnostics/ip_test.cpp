// The race over the echo services and the two address commands with their
// cache, limits and country, against peers on loopback and the GeoLite2
// country database the set-up installs.
#include "commands/diagnostics/ip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "commands/diagnostics/loopback_peer.h"
#include "diagnostics/endpoints.h"
#include "px/utils/paths.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "utils/geoip.h"

namespace pexora::commands::diagnostics {
namespace {

namespace fs = std::filesystem;
using pexora::diagnostics::default_diagnostic_endpoints;
using pexora::diagnostics::DiagnosticEndpoints;
using pexora::diagnostics::IpInfo;
using pexora::diagnostics::set_diagnostic_endpoints;
using test_support::LoopbackPeer;

// Fields other than the address stay at their defaults, so comparing with this record also shows
// that nothing else was filled in.
IpInfo ip_only(std::string ip) {
  IpInfo info;
  info.ip = std::move(ip);
  return info;
}

class IpCommandsTest : public ::testing::Test {
 protected:
  // A fresh lookup is built for each test, so no cached address carries over. The limits are cut
  // to 300 ms with a 50 ms pause, which leaves room for a retry while a lookup that can only fail
  // still ends quickly.
  void SetUp() override {
    test_support::ensure_test_paths();
    IpLookupParts parts;
    parts.timing.real_ip_limit = std::chrono::milliseconds(300);
    parts.timing.proxy_ip_limit = std::chrono::milliseconds(300);
    parts.timing.retry_pause = std::chrono::milliseconds(50);
    // The lookup reads the time through the fixture, so a test ages the cache by advancing now_
    // and never has to sleep.
    parts.clock = [this] { return now_; };
    parts.geoip = &geoip_;
    lookup_.emplace(std::move(parts));
  }
  // The endpoints and the database file outlive the fixture, so both are reset here; a leftover
  // database would give a country to the test that expects null. The error_code overload keeps a
  // missing file from throwing, as most tests install none.
  void TearDown() override {
    set_diagnostic_endpoints(default_diagnostic_endpoints());
    std::error_code ec;
    fs::remove(*px::app_data_dir() / "geoip_app.metadb", ec);
  }
  // An empty proxy list leaves the default proxy providers in place; only the real list is
  // replaced unconditionally.
  void use_providers(std::vector<std::string> real, std::vector<std::string> proxy = {}) {
    DiagnosticEndpoints e = default_diagnostic_endpoints();
    e.real_ip_providers = std::move(real);
    if (!proxy.empty()) e.proxy_ip_providers = std::move(proxy);
    set_diagnostic_endpoints(std::move(e));
  }
  IpLookup& lookup() { return *lookup_; }

  // The clock of the cache's ages.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  utils::GeoIp geoip_;
  // Declared after geoip_ and now_, which it reaches by pointer and through the clock, so it is
  // destroyed before them.
  std::optional<IpLookup> lookup_;

  static void install_real_database() {
    fs::create_directories(*px::app_data_dir());
    fs::copy_file(PX_GEOLITE2_COUNTRY, *px::app_data_dir() / "geoip_app.metadb",
                  fs::copy_options::overwrite_existing);
  }
};

TEST_F(IpCommandsTest, RaceTakesTheFirstUsableAnswer) {
  LoopbackPeer peer;
  // Each useless route fails for its own reason: one has a good status but no address in its body,
  // the other a valid address under status 500. Only the third passes both checks.
  peer.answer("/bad", 200, "<html>not an address</html>");
  peer.answer("/error", 500, "1.2.3.4");
  peer.answer("/good", 200, R"({"ip":"198.51.100.7"})");
  const std::vector<std::string> urls = {peer.url("/bad"), peer.url("/error"), peer.url("/good")};
  const px::http::Client client;
  EXPECT_EQ(fetch_ip_info(std::chrono::seconds(30), client, urls), ip_only("198.51.100.7"));
  const std::vector<std::string> useless = {peer.url("/bad"), peer.url("/error")};
  EXPECT_EQ(fetch_ip_info(std::chrono::seconds(30), client, useless), std::nullopt);
  // With no providers there is nothing to race, and the result is empty as it is when each one
  // fails.
  EXPECT_EQ(fetch_ip_info(std::chrono::seconds(30), client, {}), std::nullopt);
}

TEST_F(IpCommandsTest, RealIpTakesTheCountryFromTheDatabaseAndIsCached) {
  install_real_database();
  LoopbackPeer peer;
  // The provider's own country is not taken; city and operator are.
  peer.answer("/json", 200,
              R"({"query":"8.8.8.8","country":"Nowhere","countryCode":"XX","city":"Mountain View","isp":"Google"})");
  use_providers({peer.url("/json")});
  test_support::LogCapture logs;

  auto first = lookup().real_ip();
  ASSERT_TRUE(first) << first.error().reason();
  EXPECT_EQ(first->dump(),
            R"({"ip":"8.8.8.8","country":"美国","countryCode":"US","city":"Mountain View","isp":"Google"})");
  EXPECT_TRUE(logs.contains("[get_real_ip] Got real IP: 8.8.8.8, country: Some(\"US\")"));

  // One step short of the limit: at 299.9 s the entry is still served and the peer's count stays
  // at 1. The next 100 ms make exactly 300 s, which already counts as too old.
  now_ += std::chrono::milliseconds(299'900);
  EXPECT_EQ(lookup().real_ip().value(), *first);
  EXPECT_EQ(peer.hits(), 1);
  EXPECT_TRUE(logs.contains("[get_real_ip] Returning cached IP: 8.8.8.8"));

  now_ += std::chrono::milliseconds(100);  // 300 s: stale
  EXPECT_EQ(lookup().real_ip().value(), *first);
  EXPECT_EQ(peer.hits(), 2);

  // The entry was renewed just above and the clock has not moved, so a third request can only come
  // from the clearing.
  lookup().clear_cache();
  EXPECT_TRUE(logs.contains("[clear_ip_cache] Cache cleared"));
  EXPECT_EQ(lookup().real_ip().value(), *first);
  EXPECT_EQ(peer.hits(), 3);
}

TEST_F(IpCommandsTest, WithoutADatabaseTheCountryIsNull) {
  LoopbackPeer peer;
  // The provider's own country is dropped even with no database to replace it, and both country
  // keys stay in the reply as null. Here the operator comes from "org", where the cached test has
  // it under "isp".
  peer.answer("/json", 200, R"({"ip":"8.8.8.8","country":"US","city":"x","org":"y"})");
  use_providers({peer.url("/json")});
  auto reply = lookup().real_ip();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"ip":"8.8.8.8","country":null,"countryCode":null,"city":"x","isp":"y"})");
}

TEST_F(IpCommandsTest, LookupsThatNeverSucceedFailAtTheirLimit) {
  LoopbackPeer peer;
  peer.answer("/ip", 503, "");
  // Both lists name the failing route, so neither lookup can succeed and each must end through its
  // own time limit with its own message.
  use_providers({peer.url("/ip")}, {peer.url("/ip")});
  auto real = lookup().real_ip();
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().code_text(), "E3003");
  EXPECT_EQ(real.error().reason(), "获取真实 IP 超时");
  EXPECT_GE(peer.hits(), 1);  // the first attempt always runs

  // No core runs here: every attempt fails at the mixed port (and a proxy
  // that happened to listen there would only reach the failing provider).
  test_support::LogCapture logs;
  auto exit = lookup().proxy_ip();
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().reason(), "获取代理 IP 超时");
  EXPECT_TRUE(logs.any_contains("[get_proxy_ip] SOCKS5h proxy failed after "));
}

}  // namespace
}  // namespace pexora::commands::diagnostics
