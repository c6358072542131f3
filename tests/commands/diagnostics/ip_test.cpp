// The answer parser of the echo services, the race over them, and the two
// address commands with their cache, limits and country, against peers on
// loopback and the GeoLite2 country database the set-up installs.
#include "commands/diagnostics/ip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "commands/diagnostics/endpoints.h"
#include "commands/diagnostics/loopback_peer.h"
#include "px/utils/paths.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "utils/geoip.h"

namespace pexora::commands::diagnostics {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackPeer;

struct ParseCase {
  std::string body;
  std::optional<IpInfo> expected;
};

IpInfo ip_only(std::string ip) {
  IpInfo info;
  info.ip = std::move(ip);
  return info;
}

TEST(ParseIpResponseTest, EveryAnswerFormOfTheProviders) {
  const std::vector<ParseCase> cases = {
      // JSONP
      {R"(QZOutputJson={"s":"o","t":1,"ip":"1.2.3.4","pos":"x"};)", ip_only("1.2.3.4")},
      {R"(QZOutputJson={"ip":"1.2.3.4")", std::nullopt},
      {R"(QZOutputJson={"ip":"not checked"})", ip_only("not checked")},
      // origin
      {R"({"origin":"5.6.7.8, 9.9.9.9"})", ip_only("5.6.7.8")},
      {R"({"origin":"word","ip":"4.4.4.4"})", ip_only("4.4.4.4")},
      // query
      {R"({"query":"8.8.4.4","country":"United States","countryCode":"US","city":"Ashburn","isp":"Google"})",
       IpInfo{"8.8.4.4", "United States", "US", "Ashburn", "Google"}},
      {R"({"query":5,"ip":"1.1.1.1"})", std::nullopt},
      // org
      {R"({"ip":"1.0.0.1","country":"AU","city":"Sydney","org":"AS13335"})",
       IpInfo{"1.0.0.1", "AU", "AU", "Sydney", "AS13335"}},
      // generic, with and without the inner isp
      {R"({"ip":"2.2.2.2","country_code":"FR","connection":{"isp":"inner"},"isp":"outer"})",
       IpInfo{"2.2.2.2", std::nullopt, "FR", std::nullopt, "inner"}},
      {R"({"ip":"2.2.2.2","connection":{},"isp":"outer","org":"ignored"})",
       IpInfo{"2.2.2.2", std::nullopt, std::nullopt, std::nullopt, "outer"}},
      {R"({"ip":"word"})", ip_only("word")},
      {R"({"ip":5})", std::nullopt},
      {"{}", std::nullopt},
      {"42", std::nullopt},
      // plain text
      {" 203.0.113.9 \r\n", ip_only("203.0.113.9")},
      {"2001:db8::1\n", ip_only("2001:db8::1")},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"当前 IP：1.2.3.4  来自于：中国", std::nullopt},  // no blank after the colon
      {"当前 IP 6.7.8.9, 来自于：中国", ip_only("6.7.8.9")},
      {"当前 IP 无", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_ip_response(c.body), c.expected) << c.body;
  }
}

TEST(ParseIpResponseTest, JsonFormWritesEveryKeyInOrder) {
  EXPECT_EQ(write_ip_info_json(ip_only("1.2.3.4")),
            R"({"ip":"1.2.3.4","country":null,"countryCode":null,"city":null,"isp":null})");
}

class IpCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    IpLookupParts parts;
    parts.timing.real_ip_limit = std::chrono::milliseconds(300);
    parts.timing.proxy_ip_limit = std::chrono::milliseconds(300);
    parts.timing.retry_pause = std::chrono::milliseconds(50);
    parts.clock = [this] { return now_; };
    parts.geoip = &geoip_;
    lookup_.emplace(std::move(parts));
  }
  void TearDown() override {
    set_diagnostic_endpoints(default_diagnostic_endpoints());
    std::error_code ec;
    fs::remove(*px::app_data_dir() / "geoip_app.metadb", ec);
  }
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
  std::optional<IpLookup> lookup_;

  static void install_real_database() {
    fs::create_directories(*px::app_data_dir());
    fs::copy_file(PX_GEOLITE2_COUNTRY, *px::app_data_dir() / "geoip_app.metadb",
                  fs::copy_options::overwrite_existing);
  }
};

TEST_F(IpCommandsTest, RaceTakesTheFirstUsableAnswer) {
  LoopbackPeer peer;
  peer.answer("/bad", 200, "<html>not an address</html>");
  peer.answer("/error", 500, "1.2.3.4");
  peer.answer("/good", 200, R"({"ip":"198.51.100.7"})");
  const std::vector<std::string> urls = {peer.url("/bad"), peer.url("/error"), peer.url("/good")};
  const px::http::Client client;
  EXPECT_EQ(fetch_ip_info(std::chrono::seconds(30), client, urls), ip_only("198.51.100.7"));
  const std::vector<std::string> useless = {peer.url("/bad"), peer.url("/error")};
  EXPECT_EQ(fetch_ip_info(std::chrono::seconds(30), client, useless), std::nullopt);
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

  now_ += std::chrono::milliseconds(299'900);
  EXPECT_EQ(lookup().real_ip().value(), *first);
  EXPECT_EQ(peer.hits(), 1);
  EXPECT_TRUE(logs.contains("[get_real_ip] Returning cached IP: 8.8.8.8"));

  now_ += std::chrono::milliseconds(100);  // 300 s: stale
  EXPECT_EQ(lookup().real_ip().value(), *first);
  EXPECT_EQ(peer.hits(), 2);

  lookup().clear_cache();
  EXPECT_TRUE(logs.contains("[clear_ip_cache] Cache cleared"));
  EXPECT_EQ(lookup().real_ip().value(), *first);
  EXPECT_EQ(peer.hits(), 3);
}

TEST_F(IpCommandsTest, WithoutADatabaseTheCountryIsNull) {
  LoopbackPeer peer;
  peer.answer("/json", 200, R"({"ip":"8.8.8.8","country":"US","city":"x","org":"y"})");
  use_providers({peer.url("/json")});
  auto reply = lookup().real_ip();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"ip":"8.8.8.8","country":null,"countryCode":null,"city":"x","isp":"y"})");
}

TEST_F(IpCommandsTest, LookupsThatNeverSucceedFailAtTheirLimit) {
  LoopbackPeer peer;
  peer.answer("/ip", 503, "");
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
