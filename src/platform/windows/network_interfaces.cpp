// Adapters from GetAdaptersAddresses; the default route from the IPv4
// forwarding table.
#include "platform/network_interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <memory>
#include <vector>

#include "platform/windows/wide_text.h"

namespace pexora::platform {
namespace {

// Gives the numeric text of an IPv4 or IPv6 address. A null pointer, another family or a failed
// conversion gives nullopt, which callers skip.
std::optional<InterfaceAddress> address_of(const SOCKET_ADDRESS& address) {
  const sockaddr* addr = address.lpSockaddr;
  if (addr == nullptr) return std::nullopt;
  // Sized for the longer IPv6 form, so it holds either family.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return InterfaceAddress{AddressFamily::IPv4, text};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    // Only the address bytes are converted, so the text of a link-local address carries no scope
    // suffix.
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return InterfaceAddress{AddressFamily::IPv6, text};
  }
  return std::nullopt;
}

// Owns the block that the adapter entries live in. The entries and their address lists point into
// that same block, so pointers from first() hold only while the table does. An empty table gives a
// null first(), and loops over it end at once.
struct AdapterTable {
  std::unique_ptr<unsigned char[]> storage;
  const IP_ADAPTER_ADDRESSES* first() const {
    return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.get());
  }
};

std::expected<AdapterTable, std::string> adapters(ULONG family) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 16 * 1024;
  // The table can grow between the sizing call and the next.
  for (int attempt = 0; attempt < 4; ++attempt) {
    AdapterTable table{std::make_unique<unsigned char[]>(size)};
    // On overflow the call writes the size it needs into size, and the next attempt allocates that
    // much.
    const ULONG result =
        ::GetAdaptersAddresses(family, flags, nullptr,
                               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(table.storage.get()), &size);
    if (result == ERROR_SUCCESS) return table;
    // No adapters for the family is an empty table, not a failure.
    if (result == ERROR_NO_DATA) return AdapterTable{};
    if (result != ERROR_BUFFER_OVERFLOW) return std::unexpected(windows::error_text(result));
  }
  return std::unexpected(windows::error_text(ERROR_BUFFER_OVERFLOW));
}

}  // namespace

std::expected<InterfaceList, std::string> list_network_interfaces() {
  auto table = adapters(AF_UNSPEC);
  if (!table) return std::unexpected(table.error());
  InterfaceList list;
  for (const auto* adapter = table->first(); adapter != nullptr; adapter = adapter->Next) {
    NetworkInterface entry{adapter->FriendlyName ? windows::narrow(adapter->FriendlyName) : "", {}};
    // An adapter that is not up carries no traffic: its addresses do not
    // count, as on the other systems.
    if (adapter->OperStatus == IfOperStatusUp) {
      for (const auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        if (auto address = address_of(unicast->Address))
          entry.addresses.push_back(std::move(*address));
      }
    }
    // An adapter that is down is still listed, with no addresses.
    list.push_back(std::move(entry));
  }
  return list;
}

// Gives this machine's own IPv4 address on the adapter behind the default route, not the
// gateway's. An empty optional means no such route or address; an error means a system call
// failed.
std::expected<std::optional<std::string>, std::string> default_route_ipv4() {
  ULONG size = 0;
  std::unique_ptr<unsigned char[]> storage;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    // The first pass offers size 0, so the call only reports the size it needs; the one byte just
    // keeps the pointer valid. Later passes allow for a table that grew in between.
    storage = std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
    result =
        ::GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(storage.get()), &size, FALSE);
  }
  if (result == ERROR_NO_DATA) return std::optional<std::string>{};
  if (result != NO_ERROR) return std::unexpected(windows::error_text(result));
  const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(storage.get());

  // Of several default routes the one with the lowest metric carries the
  // traffic.
  const MIB_IPFORWARDROW* best = nullptr;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
    // The strict comparison keeps the earlier row on a tie: metrics 25, 10, 10 choose the second
    // row.
    if (best == nullptr || row.dwForwardMetric1 < best->dwForwardMetric1) best = &row;
  }
  if (best == nullptr) return std::optional<std::string>{};

  auto adapters_v4 = adapters(AF_INET);
  if (!adapters_v4) return std::unexpected(adapters_v4.error());
  for (const auto* adapter = adapters_v4->first(); adapter != nullptr; adapter = adapter->Next) {
    // The interface index is what links a route to its adapter.
    if (adapter->IfIndex != best->dwForwardIfIndex) continue;
    for (const auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      auto address = address_of(unicast->Address);
      // The first IPv4 address listed wins when the adapter has several.
      if (address && address->family == AddressFamily::IPv4) return std::optional(address->text);
    }
  }
  return std::optional<std::string>{};
}

}  // namespace pexora::platform
