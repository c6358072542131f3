/*
 * Turns one TCP connection attempt into a ProxyCheckResult, so callers get an unreachable proxy as
 * data and not as an error to handle.
 */
#include "browser/proxy_check.h"

#include "platform/tcp_probe.h"

namespace pexora::browser {

ProxyCheckResult check_proxy_reachable(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
  // The clock starts before the name is resolved, so the latency includes it.
  const auto start = std::chrono::steady_clock::now();
  auto probe = platform::tcp_connect_probe(host, port, limit);
  // Starts as unavailable with both optionals empty, so the failure branches set only the error.
  ProxyCheckResult result;
  if (probe) {
    result.available = true;
    // The cast drops fractions: 12.9 ms is stored as 12.
    result.latency_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
  } else if (probe.error().timed_out) {
    result.error = "Connection timeout";
  } else {
    result.error = "Connection failed: " + probe.error().message;
  }
  return result;
}

}  // namespace pexora::browser
