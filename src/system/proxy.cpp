/*
 * Turns a proxy request into platform writes, and a raw platform setting back into an address with
 * its bypass list. A set or clear goes to the blocking pool, where a request that switches the
 * proxy on is checked before anything is written and then handed to the store connection by
 * connection. A read takes the same pool, and interpret_system_proxy reduces the raw text to the
 * host:port form that callers compare with the address they wrote. The store comes from one
 * process-wide parts object, fixed for the rest of the run by the start's installation or by the
 * first use, whichever comes first.
 */
#include "system/proxy.h"

#include <algorithm>
#include <atomic>
#include <ranges>

#include <fmt/format.h>

#include "px/utils/log.h"
#include "px/utils/text.h"
#include "px/utils/url.h"
#include "system/blocking_task.h"

namespace pexora::system {
namespace {

constexpr std::string_view kProxyLog = "pexora_lib::system::proxy";

// Written once and never freed: used until the process ends.
std::atomic<const SystemProxyParts*> g_parts{nullptr};

// The pieces are views into text, which must outlive them. The standard split yields nothing for
// an empty text, so one empty piece is added and callers may take front() unchecked.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (auto piece : text | std::views::split(sep)) {
    pieces.emplace_back(piece.begin(), piece.end());
  }
  if (text.empty()) pieces.emplace_back();
  return pieces;
}

std::string join(const std::vector<std::string>& entries, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += sep;
    out += entries[i];
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// The LAN connection first, then every phone-book entry; what was written
// before a failure stays written.
std::expected<void, std::string> write_every_connection(SystemProxyBackend& store,
                                                        const SystemProxyBackend::Write& request) {
  PX_DEBUG(kProxyLog, "Writing the proxy setting of the LAN connection");
  if (auto written = store.write(request); !written) return written;
  auto book = store.phone_book();
  if (!book) return std::unexpected(std::move(book.error()));
  // Only a failed phone_book call ends the request; a size_error is logged, and the loop below
  // still writes whatever entries came with it.
  if (book->size_error) {
    PX_ERROR(kProxyLog, "Phone-book entries skipped, the size of their list is unknown: {}",
             *book->size_error);
  }
  PX_DEBUG(kProxyLog, "Phone book: {} dial-up and VPN entries", book->entries.size());
  for (const std::string& entry : book->entries) {
    if (auto written = store.write_entry(entry, request); !written) return written;
    PX_DEBUG(kProxyLog, "Proxy setting written for connection: {}", entry);
  }
  return {};
}

std::expected<void, px::AppError> set_system_proxy_blocking(const SystemProxyConfig& config) {
  PX_INFO(kProxyLog, "Setting system proxy, enabled: {}", config.enabled);
  SystemProxyBackend::Write request;
  request.bypass = join(config.bypass, ";");
  if (config.enabled) {
    // The secondary counts only when there is no primary at all; a malformed primary is refused
    // below, not replaced by it.
    const std::optional<std::string>& address =
        config.primary_server ? config.primary_server : config.secondary_server;
    if (!address) return std::unexpected(px::AppError::e3003("No proxy address specified"));
    auto pieces = split(*address, ':');
    std::optional<std::uint16_t> port;
    if (pieces.size() == 2) port = px::parse_port_number(pieces[1]);
    if (!port) {
      return std::unexpected(
          px::AppError::e3003(fmt::format("Invalid proxy address: {}", *address)));
    }
    request.use_proxy = true;
    request.host = std::string(pieces[0]);
    request.port = *port;
  }
  auto backend = system_proxy_parts().store;
  if (auto written = write_every_connection(*backend, request); !written) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to set system proxy: {}", written.error())));
  }
  PX_INFO(kProxyLog, "System proxy configured successfully: {}:{}", request.host, request.port);
  return {};
}

std::expected<void, px::AppError> clear_system_proxy_blocking() {
  PX_INFO(kProxyLog, "Clearing system proxy");
  auto backend = system_proxy_parts().store;
  if (auto written = write_every_connection(*backend, SystemProxyBackend::Write{}); !written) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to clear system proxy: {}", written.error())));
  }
  PX_INFO(kProxyLog, "System proxy cleared");
  return {};
}

// Host and port of an address read back, the way a URL authority of the
// plain web scheme reads: port 80 when it names none.
std::pair<std::string, std::uint16_t> read_address(std::string_view address) {
  if (address.empty()) return {"", 0};
  if (auto url = px::parse_url(fmt::format("http://{}", address)); url && !url->host.empty()) {
    // An address carrying a path, query, fragment or user part is not taken from the parsed URL.
    // It falls through to the split at the first colon, and if no port follows there, the whole
    // text becomes the host with port 80.
    bool plain_authority = address.find_first_of("/?#@") == std::string_view::npos;
    if (plain_authority) return {url->host, url->port.value_or(80)};
  }
  if (auto colon = address.find(':'); colon != std::string_view::npos) {
    if (auto port = px::parse_port_number(address.substr(colon + 1))) {
      return {std::string(address.substr(0, colon)), *port};
    }
  }
  return {std::string(address), 80};
}

}  // namespace

SystemProxyConfig default_system_proxy_config() {
  SystemProxyConfig config;
  config.bypass = {"localhost", "127.*", "192.168.*", "10.*"};
  for (int second = 16; second <= 31; ++second)
    config.bypass.push_back(fmt::format("172.{}.*", second));
  config.bypass.emplace_back("<local>");
  return config;
}

bool install_system_proxy(SystemProxyParts parts) {
  const auto* fresh = new SystemProxyParts(std::move(parts));
  const SystemProxyParts* expected = nullptr;
  // Only the first exchange finds the null pointer and succeeds. A later caller still owns its own
  // copy, which no other thread has seen, and deletes it.
  if (g_parts.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

const SystemProxyParts& system_proxy_parts() {
  if (const auto* installed = g_parts.load(std::memory_order_acquire)) return *installed;
  // Two threads may both get here and each make a store. The result is ignored because g_parts is
  // set either way, and the load below returns the winner's parts to both.
  install_system_proxy(SystemProxyParts{platform::make_system_proxy_store()});
  return *g_parts.load(std::memory_order_acquire);
}

SystemProxyState interpret_system_proxy(const SystemProxyBackend::Raw& raw) {
  std::string_view address = raw.server;
  if (address.find('=') != std::string_view::npos) {
    auto entries = split(address, ';');
    // The http entry wins wherever it stands and in whatever case: "https=a:1;HTTP=b:2" gives b:2.
    // Without one the first entry is used, so "socks=c:3" gives c:3.
    std::string_view chosen = entries.front();
    for (std::string_view entry : entries) {
      if (lower_ascii(px::trim_ascii(entry)).starts_with("http=")) {
        chosen = entry;
        break;
      }
    }
    auto eq = chosen.find('=');
    // A chosen entry without an equals sign leaves the address empty, which read_address turns
    // into an empty host and so into a state without a server.
    address = eq == std::string_view::npos ? std::string_view{} : chosen.substr(eq + 1);
  }
  auto [host, port] = read_address(address);
  SystemProxyState state;
  state.enabled = raw.enabled;
  if (state.enabled && !host.empty()) state.server = fmt::format("{}:{}", host, port);
  for (std::string_view piece : split(raw.bypass, ';')) {
    std::string_view trimmed = px::trim_ascii(piece);
    if (!trimmed.empty()) state.bypass.emplace_back(trimmed);
  }
  return state;
}

std::expected<void, px::AppError> set_system_proxy(const SystemProxyConfig& config) {
  // The request is captured by value, so the task on the pool does not depend on the caller's
  // object.
  return on_blocking_pool<void>([config] { return set_system_proxy_blocking(config); });
}

std::expected<void, px::AppError> clear_system_proxy() {
  return on_blocking_pool<void>([] { return clear_system_proxy_blocking(); });
}

std::expected<SystemProxyState, px::AppError> read_system_proxy() {
  return on_blocking_pool<SystemProxyState>([]() -> std::expected<SystemProxyState, px::AppError> {
    auto raw = system_proxy_parts().store->read();
    if (!raw) {
      return std::unexpected(
          px::AppError::e3003(fmt::format("Failed to get system proxy: {}", raw.error())));
    }
    return interpret_system_proxy(*raw);
  });
}

}  // namespace pexora::system
