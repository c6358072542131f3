// The object-storage road of discovery against loopback servers: the site
// configuration from its enciphered links and its 300-second cache, the
// guest configuration, and the choice of the API base.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "px/api/domain_mask.h"
#include "px/api/metadata_store.h"
#include "px/api/oss.h"
#include "px/api/runtime.h"
#include "px/utils/base64.h"
#include "px/utils/crypto.h"
#include "px/utils/time.h"
#include "support/log_capture.h"
#include "support/map_metadata_backend.h"
#include "support/peer_server.h"
#include "support/ports.h"

namespace px::api {
namespace {

using namespace std::chrono_literals;
using pexora::test_support::LogCapture;

using MapBackend = pexora::test_support::MapMetadataBackend;

// One loopback HTTP server whose answer the test sets.
class Peer {
 public:
  Peer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      int status = 200;
      std::chrono::milliseconds delay{};
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
        body = body_;
        status = status_;
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(body, content_type_);
    });
    pexora::test_support::use_peer_timeouts(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server thread runs would be missed, and its join hang.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Peer() { stop(); }
  // Ends the server and its worker threads; a second call does nothing.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void answer(std::string body, int status = 200, std::chrono::milliseconds delay = 0ms,
              std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
    delay_ = delay;
    content_type_ = std::move(content_type);
    paths_.clear();
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string body_ = "{}";
  int status_ = 200;
  std::chrono::milliseconds delay_{};
  std::string content_type_ = "application/json";
  std::vector<std::string> paths_;
};

std::string key_bytes() {
  return std::string(32, '\x5a');
}

std::string seal(std::string_view plain) {
  return px::base64_encode(*px::crypto::seal_with_fresh_nonce(key_bytes(), plain));
}

// The process-wide parts are installed once: a map store, and a runtime
// whose link list names two storage peers. Domains that are never to be
// dialled are under .invalid, which fails at once (support/invalid_names.cpp).
struct World {
  std::shared_ptr<MapBackend> store = std::make_shared<MapBackend>();
  Peer storage_a, storage_b;
  Peer panel_a, panel_b, panel_c;
  ApiRuntime runtime;

  World() {
    init_metadata_store(store);
    runtime = default_api_runtime();
    runtime.doh_resolvers.clear();  // addresses come from the system resolver
    runtime.udp_resolvers.clear();
    for (std::size_t i = 0; i < 32; ++i) runtime.site_document_key[i] = 0x5a;
    runtime.oss_link_list =
        seal(fmt::format(R"(["{}/site.txt","{}/site.txt"])", storage_a.url(), storage_b.url()));
    init_api_runtime(runtime);
  }
};

World* g_world = nullptr;

World& world() {
  static World* w = g_world = new World();
  return *w;
}

// The world is kept for the whole run, but its servers stop before main
// returns: a request that a probe left in flight must not reach a server
// thread while the program's statics are being destroyed.
class StopPeersAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_world == nullptr) return;
    for (Peer* p : {&g_world->storage_a, &g_world->storage_b, &g_world->panel_a, &g_world->panel_b,
                    &g_world->panel_c}) {
      p->stop();
    }
  }
};
[[maybe_unused]] ::testing::Environment* const g_stop_peers =
    ::testing::AddGlobalTestEnvironment(new StopPeersAtTheEnd);

const char* kGuest = R"({"data":{"is_email_verify":1,"app_url":"https://panel.example"}})";

class OssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.store->reset();
    clear_domain_mask();
    for (Peer* p : {&w.storage_a, &w.storage_b, &w.panel_a, &w.panel_b, &w.panel_c}) {
      p->answer("", 404);
    }
  }
  void serve_site(const std::string& config_json) {
    w.storage_a.answer("not enciphered " + config_json, 200);  // refused: not authentic
    w.storage_b.answer(seal(config_json) + "\n", 200);
  }
  void age_cache(std::chrono::seconds age) {
    const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - age);
    w.store->entries["oss_cache_time"] = px::rfc3339_utc(t);
  }
  World& w = world();
};

TEST_F(OssTest, FetchTakesOnlyTheAuthenticDocumentAndCachesIt) {
  serve_site(R"({"domain":["https://a.invalid"],"crisp_id":"chat"})");
  auto client = build_http_client();
  auto config = fetch_oss_config(client);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->crisp_id, "chat");
  EXPECT_EQ(read_oss_config_text(w.store->entries["oss_config"]), *config);
  const std::string& stamp = w.store->entries["oss_cache_time"];
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;

  // Within the freshness limit no request is made.
  w.storage_b.answer("", 500);
  auto again = fetch_oss_config(client);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(w.storage_b.paths().empty());
}

// Every proxy variable an HTTP client reads names one address for a scope.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The proxy the environment names is often this program's own port, which
// does not listen yet when the site document is first fetched.
TEST_F(OssTest, TheSiteDocumentIsFetchedPastAProxyTheEnvironmentNames) {
  serve_site(R"({"domain":["https://a.invalid"]})");
  const std::uint16_t dead = pexora::test_support::free_loopback_port();
  ASSERT_NE(dead, 0);
  ProxyEnvironment env(fmt::format("http://127.0.0.1:{}", dead));
  auto config = fetch_oss_config(build_http_client());
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->domain.at(0), "https://a.invalid");
  EXPECT_EQ(w.storage_b.paths(), (std::vector<std::string>{"/site.txt"}));
}

TEST_F(OssTest, TheCacheAgesInWholeSecondsAndAFutureTimeIsFresh) {
  serve_site(R"({"domain":["https://new.invalid"]})");
  w.store->entries["oss_config"] = R"({"domain":["https://old.invalid"]})";
  struct Case {
    std::chrono::seconds age;
    const char* want;
  } cases[] = {{300s, "https://old.invalid"},
               {-3600s, "https://old.invalid"},
               {301s, "https://new.invalid"}};
  for (const Case& c : cases) {
    w.store->entries["oss_config"] = R"({"domain":["https://old.invalid"]})";
    age_cache(c.age);
    LogCapture logs;
    auto config = fetch_oss_config(build_http_client());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->domain.at(0), c.want) << c.age.count();
    EXPECT_EQ(logs.contains("OSS cache expired (301s > 300s)"), c.age == 301s);
  }
}

TEST_F(OssTest, CacheFailuresAndBadLinks) {
  // A store that cannot write still returns the fetched configuration.
  serve_site(R"({"domain":[]})");
  w.store->fail_writes = true;
  LogCapture logs;
  EXPECT_TRUE(fetch_oss_config(build_http_client()).has_value());
  EXPECT_TRUE(logs.any_contains("Failed to cache OSS config: "));
  w.store->fail_writes = false;

  // No link with an authentic document.
  w.store->reset();
  w.storage_b.answer(R"({"domain":[]})");
  auto failed = fetch_oss_config(build_http_client());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), px::ErrorCode::E4007);
  ASSERT_NE(failed.error().source(), nullptr);
  EXPECT_EQ(failed.error().source()->display(), "All OSS links failed");

  // The link list itself.
  ApiRuntime empty = w.runtime;
  empty.oss_link_list = "";
  EXPECT_EQ(decipher_oss_links(empty).error().text(), "Decryption failed: aead::Error");
  empty.oss_link_list = "not base64!";
  EXPECT_TRUE(decipher_oss_links(empty).error().text().starts_with("Failed to decode base64: "));
}

TEST_F(OssTest, GuestConfigurationFetchAndItsFailures) {
  auto client = build_http_client();
  w.panel_a.answer(kGuest);
  auto guest = fetch_v2b_config(client, w.panel_a.url() + "/", "api/v1");
  ASSERT_TRUE(guest.has_value());
  EXPECT_EQ(guest->is_email_verify, 1);
  EXPECT_EQ(w.panel_a.paths(), (std::vector<std::string>{"/api/v1/guest/comm/config"}));

  w.panel_a.answer(R"({"is_invite_force":"2"})");  // a bare configuration
  EXPECT_EQ(fetch_v2b_config(client, w.panel_a.url(), "api/v1")->is_invite_force, 2);

  struct Case {
    std::string body;
    int status;
    std::string content_type;
    px::ErrorCode code;
    std::string log;
  } cases[] = {
      {"missing", 404, "text/plain", px::ErrorCode::E4003,
       "[V2bConfig] HTTP error: 404 Not Found, url=http://127.0.0.1/..., "
       "content-type=Some(\"text/plain\"), body_prefix=missing"},
      {"odd", 599, "text/plain", px::ErrorCode::E4003,
       "[V2bConfig] HTTP error: 599 <unknown status code>, url=http://127.0.0.1/..., "},
      {"<html>hi</html>", 200, "text/html", px::ErrorCode::E4003,
       "[V2bConfig] JSON parse failed: "},
      {R"({"data":null,"b":1})", 200, "application/json", px::ErrorCode::E5001,
       "[V2bConfig] Parse failed: invalid type: null, expected struct V2bConfig, "
       "data_type=other, body_keys=Some([\"b\", \"data\"])"},
  };
  for (const Case& c : cases) {
    w.panel_a.answer(c.body, c.status, 0ms, c.content_type);
    LogCapture logs;
    auto got = fetch_v2b_config(client, w.panel_a.url(), "api/v1");
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_TRUE(logs.any_contains(c.log)) << c.log;
  }
  EXPECT_EQ(fetch_v2b_config(client, w.panel_a.url(), "api/v1").error().display().find("HTTP"),
            std::string::npos);
}

TEST_F(OssTest, TheFastestListedDomainWinsAndIsRemembered) {
  // Seconds slower than the fast domain, yet inside the probe's 5 s limit.
  w.panel_a.answer(kGuest, 200, 2000ms);
  w.panel_b.answer(kGuest, 200, 20ms);
  w.panel_c.answer(R"({"no_data":1})", 200);  // not a guest answer: refused
  serve_site(fmt::format(R"({{"domain":["{}/","{}/path","{}"]}})", w.panel_a.url(), w.panel_b.url(),
                         w.panel_c.url()));
  LogCapture logs;
  auto selected = select_best_api(build_http_client());
  ASSERT_TRUE(selected.has_value()) << selected.error().display();
  EXPECT_EQ(selected->active_api.best_api, w.panel_b.url());
  EXPECT_EQ(get_active_api(), selected->active_api);
  EXPECT_EQ(w.store->entries["best_api"], w.panel_b.url());
  EXPECT_TRUE(selected->guest_config.has_value());
  EXPECT_TRUE(logs.any_contains("Fastest domain: http://127.0.0.1/... ("));

  // Within 300 s of the site configuration the choice is reused unprobed.
  w.panel_b.answer(kGuest);
  LogCapture again;
  auto cached = select_best_api(build_http_client());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->active_api.best_api, w.panel_b.url());
  EXPECT_FALSE(cached->guest_config.has_value());
  EXPECT_TRUE(w.panel_b.paths().empty());
  EXPECT_TRUE(again.contains("Using cached best_api: http://127.0.0.1/..."));
}

TEST_F(OssTest, ListedDomainFallbacks) {
  struct Case {
    std::vector<std::string> domains;
    bool first_answers;
    std::optional<px::ErrorCode> error;
  };
  const std::string a = world().panel_a.url();
  const std::string b = world().panel_b.url();
  const Case cases[] = {
      {{a + "/"}, true, std::nullopt},        // one domain: no race, kept as listed
      {{a, b}, true, std::nullopt},           // no probe accepted, the first answers
      {{a, b}, false, px::ErrorCode::E4008},  // and when it does not either
      {{}, false, px::ErrorCode::E5001},      // nothing listed
  };
  for (const Case& c : cases) {
    w.store->reset();
    std::string list = "[";
    for (std::size_t i = 0; i < c.domains.size(); ++i) {
      list += (i ? ",\"" : "\"") + c.domains[i] + "\"";
    }
    serve_site(R"({"domain":)" + list + "]}");
    // The probe parser needs "data"; the direct fetch reads a bare document.
    w.panel_a.answer(c.first_answers ? R"({"is_email_verify":1})" : "down",
                     c.first_answers ? 200 : 503);
    w.panel_b.answer("down", 503);
    auto selected = select_best_api(build_http_client());
    if (c.error) {
      ASSERT_FALSE(selected.has_value());
      EXPECT_EQ(selected.error().code(), *c.error);
      continue;
    }
    ASSERT_TRUE(selected.has_value()) << selected.error().display();
    EXPECT_EQ(selected->active_api.best_api, c.domains[0]);
  }
}

TEST_F(OssTest, TheCustomDomainIsReachedThroughTheMaskAndFallsBack) {
  const std::string custom = fmt::format("http://panel.mask.test:{}/", w.panel_c.port());
  w.panel_c.answer(kGuest);
  w.panel_a.answer(kGuest);
  serve_site(fmt::format(R"({{"domain":["{}"],"cust_domain":{{"status":true,)"
                         R"("ip_domain":"localhost","domain":"{}"}}}})",
                         w.panel_a.url(), custom));
  auto selected = select_best_api(build_http_client());
  ASSERT_TRUE(selected.has_value()) << selected.error().display();
  EXPECT_EQ(selected->active_api.best_api, trim_end_slashes(custom));
  ASSERT_TRUE(current_domain_mask().has_value());
  EXPECT_EQ(current_domain_mask()->target_domain, custom);
  EXPECT_TRUE(w.panel_a.paths().empty());

  // A custom domain that fails: warn, clear the mask, probe the list.
  w.store->reset();
  w.panel_c.answer("down", 503);
  LogCapture logs;
  auto fallback = select_best_api(build_http_client());
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->active_api.best_api, w.panel_a.url());
  EXPECT_FALSE(current_domain_mask().has_value());
  EXPECT_TRUE(logs.any_contains("cust_domain failed, fallback to normal domains: "));

  // An ip domain without addresses falls back the same way.
  w.store->reset();
  w.panel_c.answer(kGuest);
  serve_site(fmt::format(R"({{"domain":["{}"],"cust_domain":{{"status":true,)"
                         R"("ip_domain":"no-such-host.invalid","domain":"{}"}}}})",
                         w.panel_a.url(), custom));
  auto unresolved = select_best_api(build_http_client());
  ASSERT_TRUE(unresolved.has_value()) << unresolved.error().display();
  EXPECT_EQ(unresolved->active_api.best_api, w.panel_a.url());
  EXPECT_FALSE(current_domain_mask().has_value());
}

}  // namespace
}  // namespace px::api
