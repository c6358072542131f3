#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "browser/proxy_check.h"

// The system's resolver, except for one name whose lookup fails with a
// system error (as when the resolver cannot read its configuration), which
// glibc cannot be made to give on purpose.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && std::string_view(node) == "system-error.invalid") {
    errno = EACCES;
    return EAI_SYSTEM;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, result);
}

namespace pexora::browser {
namespace {

// A loopback listener on a free port; port() is 0 when it could not listen.
class Listener {
 public:
  explicit Listener(bool listen_now = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    if (listen_now && ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ProxyCheck, AListenerIsAvailableAndSeesNoData) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  auto result = check_proxy_reachable("127.0.0.1", listener.port());
  EXPECT_TRUE(result.available);
  ASSERT_TRUE(result.latency_ms.has_value());
  EXPECT_FALSE(result.error.has_value());
  int conn = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char byte = 0;
  EXPECT_EQ(::read(conn, &byte, 1), 0);  // closed without a byte
  ::close(conn);
  EXPECT_EQ(proxy_check_json(result).dump().substr(0, 31), R"({"available":true,"latency_ms":)");
}

TEST(ProxyCheck, FailuresBecomeResults) {
  // A bound port that does not listen refuses.
  Listener bound(false);
  ASSERT_NE(bound.port(), 0);
  auto refused = check_proxy_reachable("127.0.0.1", bound.port());
  EXPECT_FALSE(refused.available);
  EXPECT_FALSE(refused.latency_ms.has_value());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(refused.error->starts_with("Connection failed: ")) << *refused.error;
  EXPECT_EQ(proxy_check_json(refused)["latency_ms"], nullptr);

  auto unknown = check_proxy_reachable("no-such-host.invalid", 7890);
  EXPECT_FALSE(unknown.available);
  EXPECT_TRUE(
      unknown.error->starts_with("Connection failed: failed to lookup address information: "))
      << *unknown.error;
  // A system error is the resolver's own, read where the lookup ran.
  errno = ENOENT;
  auto system_error = check_proxy_reachable("system-error.invalid", 7890);
  EXPECT_EQ(system_error.error, "Connection failed: Permission denied (os error 13)");

  // With no time left the attempt is abandoned as a time-out.
  auto late = check_proxy_reachable("127.0.0.1", bound.port(), std::chrono::milliseconds(0));
  EXPECT_EQ(late.error, "Connection timeout");
}

// A loopback listener whose queue of finished handshakes is full: the kernel
// drops further connection attempts without an answer, as a firewall that
// drops packets would.
class SilentPeer {
 public:
  SilentPeer() : listener_(false) {
    if (listener_.port() == 0 || ::listen(listener_.fd(), 0) != 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener_.port());
    // Never accepted: the first fills the queue, the rest wait in vain.
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    port_ = listener_.port();
  }
  ~SilentPeer() {
    for (int fd : fillers_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  Listener listener_;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// The probe on a thread of its own, so that one the limit does not end
// fails the test instead of hanging it.
std::optional<ProxyCheckResult> probe_or_hang(std::uint16_t port,
                                              std::optional<std::chrono::milliseconds> limit) {
  auto result = std::make_shared<std::promise<ProxyCheckResult>>();
  auto answer = result->get_future();
  std::thread([result, port, limit] {
    result->set_value(limit ? check_proxy_reachable("127.0.0.1", port, *limit)
                            : check_proxy_reachable("127.0.0.1", port));
  }).detach();
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

TEST(ProxyCheck, APeerThatNeverAnswersIsEndedByTheLimit) {
  if (std::ifstream("/proc/sys/net/ipv4/tcp_abort_on_overflow").get() == '1') {
    GTEST_SKIP() << "a full queue is answered with a reset here";
  }
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  using Clock = std::chrono::steady_clock;
  // The kernel would give up on the handshake only after minutes; each
  // bound lies well before that, and the short limit's before the default.
  struct Case {
    std::optional<std::chrono::milliseconds> limit;  // none: the default one
    std::chrono::milliseconds ends_after;
    std::chrono::milliseconds ends_before;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(300), std::chrono::milliseconds(300), kProxyProbeLimit},
      {std::nullopt, std::chrono::seconds(5), std::chrono::seconds(20)},  // waited for once
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    auto result = probe_or_hang(peer.port(), c.limit);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(result.has_value()) << "the probe was not ended within a minute";
    EXPECT_FALSE(result->available);
    EXPECT_EQ(result->error, "Connection timeout");
    EXPECT_FALSE(result->latency_ms.has_value());
    EXPECT_GE(took, c.ends_after);
    EXPECT_LT(took, c.ends_before);
  }
}

}  // namespace
}  // namespace pexora::browser
