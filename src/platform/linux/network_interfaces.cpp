#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

namespace pexora::platform {
namespace {

std::optional<InterfaceAddress> address_of(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) {
      return std::nullopt;
    }
    return InterfaceAddress{AddressFamily::IPv4, text.data()};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    // Multicast groups are not addresses of the adapter.
    if (IN6_IS_ADDR_MULTICAST(&in6->sin6_addr)) return std::nullopt;
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()) == nullptr) {
      return std::nullopt;
    }
    return InterfaceAddress{AddressFamily::IPv6, text.data()};
  }
  return std::nullopt;
}

}  // namespace

std::expected<InterfaceList, std::string> list_network_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  }
  // getifaddrs gives one entry per address (and one per link); the adapters
  // come in the order of their first entry, which is the kernel's order.
  InterfaceList adapters;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string_view name = entry->ifa_name;
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [&](const NetworkInterface& a) { return a.name == name; });
    if (it == adapters.end()) {
      adapters.push_back(NetworkInterface{std::string(name), {}});
      it = adapters.end() - 1;
    }
    // An adapter without a link keeps its configured addresses on Linux;
    // they carry no traffic, so they do not count as the adapter's.
    const unsigned required = IFF_UP | IFF_RUNNING;
    if ((entry->ifa_flags & required) != required) continue;
    if (auto address = address_of(entry->ifa_addr)) it->addresses.push_back(std::move(*address));
  }
  ::freeifaddrs(head);
  return adapters;
}

}  // namespace pexora::platform
