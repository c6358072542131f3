#include "px/utils/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "px/utils/atomic_file.h"
#include "support/peer_server.h"
#include "support/temp_files.h"

namespace px::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Addresses = std::vector<std::string>;

// Ends a wait only when something hangs; never reached by a passing run.
constexpr auto kHangLimit = 30s;

std::string describe(const std::expected<Response, Error>& result) {
  if (result) return "status " + std::to_string(result->status);
  return "error " + std::to_string(static_cast<int>(result.error().kind)) + ": " +
         result.error().message;
}

// Something a handler waits on until the test lets it go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A cpp-httplib server on 127.0.0.1 with the routes the tests use.
class LocalServer {
 public:
  explicit LocalServer(std::unique_ptr<httplib::Server> server, std::string scheme = "http")
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_->set_keep_alive_max_count(1000);
    // An idle connection stays open however long the client takes to reuse
    // it; the clients close theirs before the server stops.
    server_->set_keep_alive_timeout(60);
    add_routes();
    pexora::test_support::use_peer_timeouts(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    gate.open();
    server_->stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  Gate gate;
  std::atomic<int> hits{0};

 private:
  void add_routes() {
    httplib::Server& s = *server_;
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_header("X-Reply", "yes");
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_content("method=" + req.method + "\nbody=" + req.body + "\nx-test=" +
                          req.get_header_value("X-Test") + "\nhost=" + req.get_header_value("Host"),
                      "application/octet-stream");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      gate.wait();  // opened when the server stops
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'),
                      "application/octet-stream");
    });
    s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64 << 10, 'a'), "text/plain");
    });
    s.Get("/fat-headers", [](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 40; ++i)
        res.set_header("X-Fat-" + std::to_string(i), std::string(8000, 'h'));
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/port-in-tens", [this](const httplib::Request& req, httplib::Response& res) {
      // Answered ten at a time: each request waits until its group of ten
      // has arrived, so ten are in flight at once whatever the scheduling.
      std::unique_lock lock(tens_mutex_);
      const int group = tens_arrived_++ / 10 + 1;
      tens_changed_.notify_all();
      tens_changed_.wait_for(lock, kHangLimit, [&] { return tens_arrived_ >= group * 10; });
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    const auto redirect_to = [&s](const std::string& path, std::string location) {
      s.Get(path, [location](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", location);
      });
    };
    s.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          "host=" + req.get_header_value("Host") + " auth=" + req.get_header_value("Authorization"),
          "text/plain");
    });
    s.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    redirect_to("/redirect", "/echo");
    redirect_to("/loop", "/loop");
    redirect_to("/to-ftp", "ftp://127.0.0.1/x");
    redirect_to("/to-file", "file:///etc/passwd");
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex tens_mutex_;
  std::condition_variable tens_changed_;
  int tens_arrived_ = 0;
};

// A loopback port that refuses connections: bound, so nobody else takes it,
// but not listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_;
  int port_ = 0;
};

// The limits only end a request that hangs.
ClientOptions test_options() {
  ClientOptions o;
  o.connect_timeout = kHangLimit;
  o.request_timeout = 2 * kHangLimit;
  return o;
}

class HttpTest : public ::testing::Test {
 protected:
  LocalServer server_{std::make_unique<httplib::Server>()};
  Client client_{test_options()};
};

TEST_F(HttpTest, SendsEachMethodWithBodyAndHeaders) {
  const struct {
    std::string method;
    std::string body;
    std::string expected_body;
  } cases[] = {
      {"GET", "", "method=GET\nbody=\nx-test=42\nhost=127.0.0.1:"},
      {"POST", "payload", "method=POST\nbody=payload\nx-test=42\nhost=127.0.0.1:"},
      {"POST", "", "method=POST\nbody=\nx-test=42\nhost=127.0.0.1:"},
      {"PUT", std::string(5000, 'p'),
       "method=PUT\nbody=" + std::string(5000, 'p') + "\nx-test=42\nhost=127.0.0.1:"},
      {"PATCH", "{}", "method=PATCH\nbody={}\nx-test=42\nhost=127.0.0.1:"},
      {"DELETE", "", "method=DELETE\nbody=\nx-test=42\nhost=127.0.0.1:"},
      {"HEAD", "", ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.url = server_.url("/echo");
    request.body = c.body;
    request.headers = {{"X-Test", "42"}, {"Content-Type", "text/plain"}};
    const auto result = client_.send(request);
    ASSERT_TRUE(result.has_value()) << c.method << ": " << describe(result);
    EXPECT_EQ(result->status, 200) << c.method;
    const std::string expected =
        c.expected_body.empty() ? "" : c.expected_body + std::to_string(server_.port());
    EXPECT_EQ(result->body, expected) << c.method;
  }
}

TEST_F(HttpTest, ReportsStatusHeadersAndEffectiveUrl) {
  // The scheme is matched without letter case.
  const std::string url = "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/echo?status=201";
  const auto result = client_.get(url);
  ASSERT_TRUE(result.has_value()) << describe(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(reason_phrase(result->status), "Created");
  EXPECT_EQ(result->header("x-reply"), "yes");
  EXPECT_EQ(result->header("SET-COOKIE"), "a=1");
  EXPECT_EQ(result->header("X-Missing"), std::nullopt);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : result->headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_THAT(result->effective_url, EndsWith("/echo?status=201"));
}

TEST_F(HttpTest, DecodesCompressedBodies) {
  const auto result = client_.get(server_.url("/text"));
  ASSERT_TRUE(result.has_value()) << describe(result);
  EXPECT_TRUE(result->header("Content-Encoding").has_value()) << "the server did not compress";
  EXPECT_EQ(result->body, std::string(64 << 10, 'a'));
}

TEST_F(HttpTest, TellsATimeOutFromARefusedConnection) {
  RefusingPort refusing;
  const struct {
    std::string url;
    ErrorKind kind;
  } cases[] = {
      {server_.url("/slow?token=hunter2"), ErrorKind::Timeout},
      {refusing.url("/x?token=hunter2"), ErrorKind::Connect},
  };
  for (const auto& c : cases) {
    Request request;
    request.url = c.url;
    request.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    const auto result = client_.send(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << c.url << ": " << result.error().message;
    EXPECT_EQ(result.error().is_timeout(), c.kind == ErrorKind::Timeout);
    EXPECT_EQ(result.error().is_connect(), c.kind == ErrorKind::Connect);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_THAT(result.error().message, Not(HasSubstr("hunter2")));
    // /slow never answers: only the request's own limit, not the client's,
    // ends it this early.
    EXPECT_LT(elapsed, kHangLimit) << c.url;
  }
}

TEST_F(HttpTest, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
  const struct {
    std::string path;
    int max_redirects;
    int status;  // 0: fails with ErrorKind::Redirect
    std::string effective_path;
  } cases[] = {
      {"/redirect", 0, 302, "/redirect"},
      {"/to-ftp", 0, 302, "/to-ftp"},
      {"/redirect", 3, 200, "/echo"},
      {"/loop", 3, 0, ""},
      {"/to-ftp", 3, 0, ""},
      {"/to-file", 3, 0, ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.url = server_.url(c.path);
    request.max_redirects = c.max_redirects;
    const auto result = client_.send(request);
    const std::string label = c.path + " max " + std::to_string(c.max_redirects);
    if (c.status == 0) {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().kind, ErrorKind::Redirect)
          << label << ": " << result.error().message;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << label << ": " << describe(result);
    EXPECT_EQ(result->status, c.status) << label;
    EXPECT_THAT(result->effective_url, EndsWith(c.effective_path)) << label;
    if (c.status == 302) {
      EXPECT_TRUE(result->header("Location").has_value()) << label;
    } else {
      // Only the final response's headers are kept.
      EXPECT_EQ(result->header("Location"), std::nullopt) << label;
      EXPECT_EQ(result->header("X-Reply"), "yes") << label;
    }
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(HttpTest, IgnoresProxySettingsInTheEnvironment) {
  RefusingPort dead;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead.port());
  ScopedEnv env[] = {{"http_proxy", dead_proxy},  {"HTTP_PROXY", dead_proxy},
                     {"https_proxy", dead_proxy}, {"HTTPS_PROXY", dead_proxy},
                     {"ALL_PROXY", dead_proxy},   {"all_proxy", dead_proxy}};
  Client fresh(test_options());
  const auto direct = fresh.get(server_.url("/echo"));
  ASSERT_TRUE(direct.has_value()) << describe(direct);
  EXPECT_EQ(direct->status, 200);

  // The dead address really is dead when asked for.
  ClientOptions via_dead = test_options();
  via_dead.proxy = dead_proxy;
  const auto proxied = Client(via_dead).get(server_.url("/echo"));
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().kind, ErrorKind::Connect) << proxied.error().message;
}

TEST_F(HttpTest, ConnectToAndResolveOverridesSkipDns) {
  const std::string port = std::to_string(server_.port());
  const struct {
    std::string url;
    std::vector<std::string> connect_to;
    std::vector<std::string> resolve;
    std::string host;
  } cases[] = {
      {"http://example.invalid:80/echo",
       {"example.invalid:80:127.0.0.1:" + port},
       {},
       "example.invalid"},
      {"http://resolved.invalid:" + port + "/echo",
       {},
       {"resolved.invalid:" + port + ":127.0.0.1"},
       "resolved.invalid:" + port},
  };
  for (const auto& c : cases) {
    ClientOptions options = test_options();
    options.connect_to = c.connect_to;
    options.resolve = c.resolve;
    const auto result = Client(options).get(c.url);
    ASSERT_TRUE(result.has_value()) << c.url << ": " << describe(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_THAT(result->body, EndsWith("\nhost=" + c.host));
  }
}

TEST_F(HttpTest, ResolvesEveryHostAndPortAndHopThroughItsOwnLookups) {
  LocalServer other{std::make_unique<httplib::Server>()};
  const std::string a = std::to_string(server_.port());
  const std::string b = std::to_string(other.port());
  std::mutex mutex;
  std::vector<std::string> asked;
  ClientOptions options = test_options();
  options.pinned_hosts = {{"pin.invalid", {"127.0.0.1"}}};
  options.resolver = [&](std::string_view host) -> std::expected<Addresses, std::string> {
    std::lock_guard lock(mutex);
    asked.emplace_back(host);
    if (host == "alt.invalid") return Addresses{"127.0.0.1"};
    return std::unexpected(std::string("no such name"));
  };
  const Client client(options);
  // What /whoami saw: the Host header and the credentials.
  const auto saw = [](const std::string& host, bool with_auth) {
    return "host=" + host + " auth=" + (with_auth ? "secret" : "");
  };
  const struct {
    std::string url;
    int max_redirects;
    std::string body;  // empty: fails to resolve
    std::vector<std::string> asked;
  } cases[] = {
      // The pinned host on any port, in any letter case, sent in lower case.
      {"http://pin.invalid:" + a + "/whoami", 0, saw("pin.invalid:" + a, true), {}},
      {"http://PIN.Invalid:" + b + "/whoami", 0, saw("pin.invalid:" + b, true), {}},
      // Every other name through the resolver; literals as they are.
      {"http://alt.invalid:" + b + "/whoami", 0, saw("alt.invalid:" + b, true), {"alt.invalid"}},
      {"http://127.0.0.1:" + a + "/whoami", 0, saw("127.0.0.1:" + a, true), {}},
      {"http://no.invalid:" + a + "/whoami", 0, "", {"no.invalid"}},
      // Each hop of a redirect is looked up the same way; the credentials
      // stay with their origin.
      {"http://pin.invalid:" + a + "/go?to=/whoami", 3, saw("pin.invalid:" + a, true), {}},
      {"http://pin.invalid:" + a + "/go?to=http://pin.invalid:" + b + "/whoami",
       3,
       saw("pin.invalid:" + b, false),
       {}},
      {"http://pin.invalid:" + a + "/go?to=http://alt.invalid:" + b + "/whoami",
       3,
       saw("alt.invalid:" + b, false),
       {"alt.invalid"}},
      {"http://pin.invalid:" + a + "/go?to=http://no.invalid:" + b + "/whoami",
       3,
       "",
       {"no.invalid"}},
  };
  for (const auto& c : cases) {
    asked.clear();
    Request request;
    request.url = c.url;
    request.max_redirects = c.max_redirects;
    request.headers = {{"Authorization", "secret"}};
    const auto result = client.send(request);
    if (c.body.empty()) {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error().kind, ErrorKind::Resolve) << c.url;
      EXPECT_THAT(result.error().message, HasSubstr("no such name")) << c.url;
    } else {
      ASSERT_TRUE(result.has_value()) << c.url << ": " << describe(result);
      EXPECT_EQ(result->body, c.body) << c.url;
    }
    EXPECT_EQ(asked, c.asked) << c.url;
  }
  // Followed one hop at a time, redirects keep their limits and schemes.
  for (const char* path : {"/loop", "/to-ftp", "/to-file"}) {
    Request request;
    request.url = "http://pin.invalid:" + a + path;
    request.max_redirects = 3;
    const auto result = client.send(request);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind, ErrorKind::Redirect) << path << ": " << result.error().message;
  }
}

TEST_F(HttpTest, TakesTheEnvironmentsProxyOnlyWhenAsked) {
  // A plain HTTP proxy sees the absolute form of the request.
  auto proxy_server = std::make_unique<httplib::Server>();
  proxy_server->Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("proxied " + req.target, "text/plain");
  });
  LocalServer proxy{std::move(proxy_server)};
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env[] = {{"http_proxy", address}, {"HTTP_PROXY", address}};
  ClientOptions options = test_options();
  options.proxy_from_environment = true;
  const auto proxied = Client(options).get("http://far.invalid/x");
  ASSERT_TRUE(proxied.has_value()) << describe(proxied);
  EXPECT_EQ(proxied->body, "proxied http://far.invalid/x");

  const auto direct = client_.get("http://far.invalid/x");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, ErrorKind::Resolve) << direct.error().message;

  // Loopback is reached directly, beside the hosts the environment's own
  // no_proxy names.
  for (const char* no_proxy : {"", "elsewhere.test", "far.invalid"}) {
    ScopedEnv listed{"no_proxy", no_proxy};
    const auto local = Client(options).get(server_.url("/echo"));
    ASSERT_TRUE(local.has_value()) << no_proxy << ": " << describe(local);
    EXPECT_FALSE(local->body.starts_with("proxied")) << no_proxy << ": " << local->body;
    const auto far = Client(options).get("http://far.invalid/x");
    EXPECT_EQ(far.has_value(), std::string_view(no_proxy) != "far.invalid") << no_proxy;
  }
}

TEST_F(HttpTest, RefusesBodiesAndHeadersOverTheLimit) {
  const struct {
    std::string path;
    bool fits;
  } cases[] = {
      {"/big?n=1000", true},
      {"/big?n=1001", false},
      {"/big?n=4000000", false},
      {"/fat-headers", false},
  };
  ClientOptions options = test_options();
  options.max_response_bytes = 1000;
  Client small(options);
  for (const auto& c : cases) {
    const auto result = small.get(server_.url(c.path));
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << c.path << ": " << describe(result);
      EXPECT_EQ(result->body.size(), 1000U);
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error().kind, ErrorKind::TooLarge)
          << c.path << ": " << result.error().message;
    }
  }
}

TEST_F(HttpTest, CancelStopsTheTransferPromptly) {
  std::stop_source already;
  already.request_stop();
  Request before;
  before.url = server_.url("/slow");
  before.cancel = already.get_token();
  const auto refused = client_.send(before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(server_.hits.load(), 0);

  std::stop_source later;
  Request during;
  during.url = server_.url("/slow");
  during.cancel = later.get_token();
  // Timed from the stop itself, so that a slow connection set-up does not
  // count.
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::jthread canceller([&] {
    while (server_.hits.load() == 0) std::this_thread::sleep_for(1ms);
    stopped_at = std::chrono::steady_clock::now();
    later.request_stop();
  });
  const auto stopped = client_.send(during);
  const auto elapsed = std::chrono::steady_clock::now() - stopped_at.load();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled) << stopped.error().message;
  // Well under curl's one-second progress tick.
  EXPECT_LT(elapsed, 700ms);
}

TEST_F(HttpTest, RefusesAnythingButHttpUrlsBeforeConnecting) {
  const std::string urls[] = {
      "file:///etc/passwd",
      "ftp://x",
      "ftp://x/?token=hunter2",
      "gopher://127.0.0.1/",
      "",
      "//127.0.0.1/",
      "http:/127.0.0.1/",
      "httpx://127.0.0.1/",
      "http://",
      "http://exa mple/",
  };
  for (const std::string& url : urls) {
    const auto result = client_.get(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidUrl) << url << ": " << result.error().message;
    EXPECT_THAT(result.error().message, Not(HasSubstr("hunter2")));
  }
}

TEST_F(HttpTest, RefusesMalformedRequestsWithoutSendingThem) {
  const struct {
    std::string method;
    Headers headers;
  } cases[] = {
      {"GET", {{"X-Test", "a\r\nInjected: 1"}}},
      {"GET", {{"X Test", "a"}}},
      {"GET", {{"", "a"}}},
      {"GET /x", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.url = server_.url("/echo");
    request.headers = c.headers;
    const auto result = client_.send(request);
    ASSERT_FALSE(result.has_value()) << c.method;
    EXPECT_EQ(result.error().kind, ErrorKind::Other);
  }
  EXPECT_EQ(server_.hits.load(), 0);
}

TEST_F(HttpTest, ReusesConnectionsAcrossRequests) {
  std::set<std::string> client_ports;
  for (int i = 0; i < 4; ++i) {
    const auto result = client_.get(server_.url("/port"));
    ASSERT_TRUE(result.has_value()) << describe(result);
    client_ports.insert(result->body);
  }
  EXPECT_EQ(client_ports.size(), 1U);

  // A client told not to reuse connections opens one for every request.
  ClientOptions fresh_options;
  fresh_options.reuse_connections = false;
  const Client fresh(fresh_options);
  client_ports.clear();
  for (int i = 0; i < 4; ++i) {
    const auto result = fresh.get(server_.url("/port"));
    ASSERT_TRUE(result.has_value()) << describe(result);
    client_ports.insert(result->body);
  }
  EXPECT_EQ(client_ports.size(), 4U);
}

// Requests of one thread share its multi handle: one stopped mid-transfer
// leaves nothing behind for the next, and clients with different settings
// interleaved on the thread each keep their own connections and settings.
TEST_F(HttpTest, OneThreadsRequestsLeaveNothingForTheNext) {
  std::stop_source stop;
  Request slow;
  slow.url = server_.url("/slow");
  slow.cancel = stop.get_token();
  std::jthread canceller([&] {
    while (server_.hits.load() == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  const auto stopped = client_.send(slow);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
  canceller.join();

  ClientOptions fresh_options;
  fresh_options.reuse_connections = false;
  const Client fresh(fresh_options);
  std::set<std::string> kept_ports;
  std::set<std::string> fresh_ports;
  for (int i = 0; i < 3; ++i) {
    const auto kept = client_.get(server_.url("/port"));
    ASSERT_TRUE(kept.has_value()) << describe(kept);
    kept_ports.insert(kept->body);
    const auto once = fresh.get(server_.url("/port"));
    ASSERT_TRUE(once.has_value()) << describe(once);
    fresh_ports.insert(once->body);
  }
  EXPECT_EQ(kept_ports.size(), 1U);
  EXPECT_EQ(fresh_ports.size(), 3U);
  EXPECT_FALSE(fresh_ports.contains(*kept_ports.begin()));
}

// Ten requests in flight at once, ten times over, need ten connections: the
// client keeps every one for the next request instead of closing all but five.
TEST_F(HttpTest, KeepsItsConnectionsForTenRequestsInFlight) {
  std::mutex mutex;
  std::set<std::string> ports;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 10; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          const auto result = client_.get(server_.url("/port-in-tens"));
          std::lock_guard lock(mutex);
          ports.insert(result ? result->body : describe(result));
        }
      });
    }
  }
  EXPECT_EQ(ports.size(), 10U);
}

TEST_F(HttpTest, ServesManyThreadsThroughOneClient) {
  constexpr int threads = 8;
  constexpr int per_thread = 20;
  std::atomic<int> good{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          Request request;
          request.method = "POST";
          request.url = server_.url("/echo");
          request.body = std::to_string(t) + "-" + std::to_string(i);
          const auto result = client_.send(request);
          if (result && result->status == 200 &&
              result->body.find("\nbody=" + request.body + "\n") != std::string::npos) {
            ++good;
          } else {
            std::lock_guard lock(failures_mutex);
            failures.push_back(request.body + ": " + describe(result));
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), threads * per_thread);
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

// --- TLS with a CA made for the test -------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

KeyPtr make_key() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA certificate when issuer is null, else a server certificate for san.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                  const char* san) {
  CertPtr cert(X509_new());
  X509* x = cert.get();
  static long serial = 1;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer, NID_ext_key_usage, "serverAuth");
    add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(x, signer, NID_subject_alt_name, san);
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

// Test CA, a second CA nobody trusts and a server certificate from the first.
class TlsFiles {
 public:
  TlsFiles() {
    const KeyPtr ca_key = make_key();
    const CertPtr ca = make_cert(ca_key.get(), "px test CA", nullptr, nullptr, nullptr);
    const KeyPtr other_key = make_key();
    const CertPtr other = make_cert(other_key.get(), "px other CA", nullptr, nullptr, nullptr);
    const KeyPtr server_key = make_key();
    const CertPtr server = make_cert(server_key.get(), "px test server", ca.get(), ca_key.get(),
                                     "IP:127.0.0.1,DNS:localhost");
    write("ca.pem", cert_pem(ca.get()));
    write("other-ca.pem", cert_pem(other.get()));
    write("server.pem", cert_pem(server.get()));
    write("server-key.pem", key_pem(server_key.get()));
  }
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  std::filesystem::path path(const char* name) const { return dir_.path() / name; }

 private:
  void write(const char* name, const std::string& pem) {
    EXPECT_FALSE(pem.empty()) << name;
    EXPECT_TRUE(px::write_file_atomic(dir_.path() / name, pem, 0600).has_value()) << name;
  }

  const pexora::test_support::TempDir dir_{"px-http-test"};
};

TEST(HttpTls, TrustsTheExtraCaInAdditionToTheSystemStore) {
  const TlsFiles files;
  LocalServer server(std::make_unique<httplib::SSLServer>(files.path("server.pem").c_str(),
                                                          files.path("server-key.pem").c_str()),
                     "https");
  const std::string port = std::to_string(server.port());
  const struct {
    std::optional<std::filesystem::path> extra_ca;
    std::string host;  // reached through connect_to
    bool ok;
  } cases[] = {
      {std::nullopt, "127.0.0.1", false},
      {files.path("other-ca.pem"), "127.0.0.1", false},
      {files.path("missing.pem"), "127.0.0.1", false},
      {files.path("ca.pem"), "127.0.0.1", true},
      {files.path("ca.pem"), "localhost", true},
      // The name is still checked.
      {files.path("ca.pem"), "elsewhere.test", false},
  };
  for (const auto& c : cases) {
    ClientOptions options = test_options();
    options.extra_ca_file = c.extra_ca;
    options.connect_to = {c.host + ":" + port + ":127.0.0.1:" + port};
    const std::string label = c.extra_ca.value_or("no CA").filename().string() + " " + c.host;
    const auto result = Client(options).get("https://" + c.host + ":" + port + "/echo");
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << label << ": " << describe(result);
      EXPECT_EQ(result->status, 200) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().kind, ErrorKind::Tls) << label << ": " << result.error().message;
    }
  }
}

// --- SOCKS5 ------------------------------------------------------------------

// A minimal SOCKS5 server: no authentication, CONNECT only, every target
// reached at 127.0.0.1 on the requested port. It records what it was asked.
class Socks5Server {
 public:
  explicit Socks5Server(std::uint8_t reply = 0) : reply_(reply) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Socks5Server() {
    stop_ = true;
    accept_thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  static bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      data += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int client) {
    // Only ends a client that never speaks.
    timeval tv{std::chrono::seconds(kHangLimit).count(), 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t head[2];
    if (!read_exact(client, head, 2) || head[0] != 5) return;
    std::vector<std::uint8_t> methods(head[1]);
    if (!read_exact(client, methods.data(), methods.size())) return;
    const std::uint8_t choice[] = {5, 0};
    if (!write_all(client, choice, 2)) return;

    std::uint8_t req[4];
    if (!read_exact(client, req, 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      std::uint8_t ip[4];
      if (!read_exact(client, ip, 4)) return;
      host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
             "." + std::to_string(ip[3]);
    } else if (req[3] == 3) {
      std::uint8_t len = 0;
      if (!read_exact(client, &len, 1)) return;
      host.resize(len);
      if (!read_exact(client, reinterpret_cast<std::uint8_t*>(host.data()), len)) return;
    } else {
      return;
    }
    std::uint8_t port_bytes[2];
    if (!read_exact(client, port_bytes, 2)) return;
    const int port = port_bytes[0] << 8 | port_bytes[1];
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(host + ":" + std::to_string(port));
    }
    const std::uint8_t answer[] = {5, reply_, 0, 1, 127, 0, 0, 1, 0, 0};
    if (!write_all(client, answer, sizeof answer) || reply_ != 0) return;

    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      relay(client, upstream);
    }
    ::close(upstream);
  }

  void relay(int a, int b) {
    std::uint8_t buffer[16 << 10];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        if (!write_all(p[1 - i].fd, buffer, static_cast<std::size_t>(got))) return;
      }
    }
  }

  std::uint8_t reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connections_;  // only the accept thread adds
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST_F(HttpTest, GoesThroughASocks5Proxy) {
  const std::string port = std::to_string(server_.port());
  const struct {
    std::string scheme;
    std::string host;  // in the URL; socks5h leaves resolving it to the proxy
    std::uint8_t reply;
    std::optional<ErrorKind> error;
  } cases[] = {
      {"socks5h", "through-socks.invalid", 0, std::nullopt},
      {"socks5", "127.0.0.1", 0, std::nullopt},
      {"socks5h", "through-socks.invalid", 5, ErrorKind::Proxy},  // connection refused
  };
  for (const auto& c : cases) {
    Socks5Server socks(c.reply);
    ClientOptions options = test_options();
    options.proxy = c.scheme + "://127.0.0.1:" + std::to_string(socks.port());
    const std::string label = c.scheme + " " + c.host;
    {
      const auto result = Client(options).get("http://" + c.host + ":" + port + "/echo");
      if (c.error) {
        ASSERT_FALSE(result.has_value()) << label;
        EXPECT_EQ(result.error().kind, *c.error) << label << ": " << result.error().message;
      } else {
        ASSERT_TRUE(result.has_value()) << label << ": " << describe(result);
        EXPECT_EQ(result->status, 200) << label;
      }
    }
    EXPECT_EQ(socks.targets(), std::vector<std::string>{c.host + ":" + port}) << label;
  }
}

// --- Pure functions -----------------------------------------------------------

TEST(HttpReasonPhrase, KnowsTheStandardPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {413, "Content Too Large"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {504, "Gateway Timeout"},
      {511, "Network Authentication Required"},
      {0, ""},
      {99, ""},
      {199, ""},
      {306, ""},
      {419, ""},
      {512, ""},
      {-1, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpMaskUrlQuery, HidesEveryQueryValueAndPassword) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/p?token=abc&x=1#f", "https://h/p?token=***&x=***#f"},
      {"https://h/p?flag&x=1", "https://h/p?flag&x=***"},
      {"https://h/p?x=", "https://h/p?x=***"},
      {"https://h/p?a=b=c", "https://h/p?a=***"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p?&a=1&", "https://h/p?&a=***&"},
      {"https://h/p", "https://h/p"},
      {"https://h/p#f?x=1", "https://h/p#f?x=1"},
      {"https://user:secret@h/p?k=v", "https://user:***@h/p?k=***"},
      {"https://user@h/p", "https://user@h/p"},
      {"http://h/a@b:c", "http://h/a@b:c"},
      {"", ""},
      // Texts that are not quite URLs are masked all the same.
      {" https://u:p@h/x?k=v", " https://u:***@h/x?k=***"},
      {"a:b://u:p@h", "a:b://u:***@h"},
      {"/p?token=a&u=x://y:z@w", "/p?token=***&u=***"},
      {"https://h/p#f://u:p@x", "https://h/p#f://u:p@x"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url_query(url), masked) << url;
}

}  // namespace
}  // namespace px::http
