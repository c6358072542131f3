#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "browser/proxy_check.h"

// The system's resolver, except for two names: one whose lookup fails with
// a system error (as when the resolver cannot read its configuration), which
// glibc cannot be made to give on purpose, and one that does not exist,
// answered as a resolver answers it without asking the machine's DNS server.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && std::string_view(node) == "system-error.invalid") {
    errno = EACCES;
    return EAI_SYSTEM;
  }
  if (node != nullptr && std::string_view(node) == "no-such-host.invalid") return EAI_NONAME;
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

}  // namespace
}  // namespace pexora::browser
