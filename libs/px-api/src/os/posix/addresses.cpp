// Address texts and the system's resolver on POSIX systems (inet_pton,
// inet_ntop, getaddrinfo).
#include "os/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace px::api::os {
namespace {

// The buffer has the size of the longest IPv6 text, which also holds any IPv4 text. A failed
// conversion gives an empty string, which the callers take as no address.
std::string address_text(int family, const void* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, address, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

}  // namespace

std::optional<std::string> canonical_ip_literal(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  // Parsing and writing back is what makes the text canonical: "0:0:0:0:0:0:0:1" comes out as
  // "::1".
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (std::string canonical = address_text(AF_INET, &v4); !canonical.empty()) return canonical;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (std::string canonical = address_text(AF_INET6, &v6); !canonical.empty()) return canonical;
  }
  return std::nullopt;
}

std::string ipv4_text(const void* address) {
  return address_text(AF_INET, address);
}

std::string ipv6_text(const void* address) {
  return address_text(AF_INET6, address);
}

std::expected<std::vector<std::string>, ResolveFailure> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* result = nullptr;
  // The service "0" is a placeholder port, since only the addresses are read from the result.
  const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &result);
  if (rc != 0) {
    ResolveFailure failure{gai_strerror(rc), {}};
    // errno describes the failure only for EAI_SYSTEM; for other codes it may be left over from an
    // earlier call.
    if (rc == EAI_SYSTEM) failure.system_text = std::strerror(errno);
    return std::unexpected(std::move(failure));
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    std::string text;
    if (ai->ai_family == AF_INET) {
      text = ipv4_text(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    } else if (ai->ai_family == AF_INET6) {
      text = ipv6_text(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
    // Entries of another family leave text empty and are dropped, so a successful lookup can still
    // return an empty list.
    if (!text.empty()) out.push_back(std::move(text));
  }
  ::freeaddrinfo(result);
  return out;
}

}  // namespace px::api::os
