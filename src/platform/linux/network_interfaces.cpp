#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/linux/route_table.h"
#include "px/utils/atomic_file.h"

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

constexpr const char* kRouteTable = "/proc/net/route";
// A few thousand routes fit many times over.
constexpr std::size_t kMaxRouteTable = 8 << 20;
constexpr unsigned kRouteUp = 0x1;  // RTF_UP

std::optional<std::uint64_t> hex_field(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> decimal_field(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> default_route_interface(std::string_view table) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  std::optional<std::string> best;
  std::uint64_t best_metric = 0;
  while (std::getline(lines, line)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) {
      continue;
    }
    const auto dest = hex_field(destination);
    const auto netmask = hex_field(mask);
    const auto route_flags = hex_field(flags);
    const auto cost = decimal_field(metric);
    if (!dest || !netmask || !route_flags || !cost) continue;
    if (*dest != 0 || *netmask != 0 || (*route_flags & kRouteUp) == 0) continue;
    if (!best || *cost < best_metric) {
      best = iface;
      best_metric = *cost;
    }
  }
  return best;
}

std::expected<std::optional<std::string>, std::string> default_route_ipv4() {
  auto table = px::read_file(kRouteTable, kMaxRouteTable);
  if (!table) return std::unexpected(fmt::format("{}: {}", kRouteTable, table.error().message()));
  const std::optional<std::string> iface = default_route_interface(*table);
  if (!iface) return std::optional<std::string>{};

  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  }
  std::optional<std::string> found;
  for (const ifaddrs* entry = head; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || *iface != entry->ifa_name) continue;
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (auto address = address_of(entry->ifa_addr)) found = std::move(address->text);
  }
  ::freeifaddrs(head);
  return found;
}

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
