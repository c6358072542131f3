#include "px/api/runtime.h"

#include <atomic>
#include <chrono>

#include "px/utils/paths.h"

namespace px::api {
namespace {
// Write-once and never freed, so readers need no lock.
std::atomic<const ApiRuntime*> g_runtime{nullptr};
}  // namespace

ApiRuntime default_api_runtime() {
  ApiRuntime runtime;
  // The operators' published public resolvers; DoH goes to the address with
  // the DoH host name as TLS server name, so no system lookup is needed.
  runtime.doh_resolvers = {
      {"DoH-DNSPod", "doh.pub", "1.12.12.12", 443},
      {"DoH-AliDNS", "dns.alidns.com", "223.5.5.5", 443},
      {"DoH-Cloudflare", "cloudflare-dns.com", "1.1.1.1", 443},
      {"DoH-Google", "dns.google", "8.8.8.8", 443},
  };
  runtime.udp_resolvers = {
      {"UDP-AliDNS", "223.5.5.5", 53},
      {"UDP-DNSPod", "119.29.29.29", 53},
      {"UDP-Google", "8.8.8.8", 53},
  };
  return runtime;
}

void init_api_runtime(ApiRuntime runtime) {
  const auto* fresh = new ApiRuntime(std::move(runtime));
  const ApiRuntime* expected = nullptr;
  if (!g_runtime.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
  }
}

const ApiRuntime& api_runtime() {
  const ApiRuntime* runtime = g_runtime.load(std::memory_order_acquire);
  if (runtime == nullptr) px::fatal(kApiRuntimeNotInitialized);
  return *runtime;
}

PanelTimeouts panel_timeouts() {
  const ApiRuntime* runtime = g_runtime.load(std::memory_order_acquire);
  return runtime != nullptr ? runtime->panel_timeouts : PanelTimeouts{};
}

px::http::Client build_http_client() {
  const ApiRuntime& runtime = api_runtime();
  px::http::ClientOptions options;
  options.request_timeout = std::chrono::seconds(30);
  options.connect_timeout = runtime.connect_timeout;
  // No proxy at all, the environment's included: the proxy it names is often
  // this program's own port, which does not listen yet at start-up.
  options.proxy_from_environment = false;
  options.user_agent = runtime.user_agent;
  options.extra_ca_file = runtime.extra_ca_file;
  return px::http::Client(std::move(options));
}

}  // namespace px::api
