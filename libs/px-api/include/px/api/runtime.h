// The API layer's runtime record: what the service operator builds into the
// program, assembled once at start-up (from the operator configuration, with
// the built-in values as defaults) before any command can run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "px/utils/http.h"

namespace px::api {

inline constexpr std::string_view kApiRuntimeNotInitialized =
    "ApiRuntime not initialized — call init_api_runtime() first";

// Whole-request time-outs of the panel commands.
struct PanelTimeouts {
  std::chrono::milliseconds session_check{10'000};
  std::chrono::milliseconds request{15'000};
  std::chrono::milliseconds subscription{30'000};
};

// A public resolver spoken to over DNS-over-HTTPS: TLS to address:port with
// server_name as the TLS server name and authority, path "/dns-query".
struct DohResolverEntry {
  std::string label;
  std::string server_name;
  std::string address;  // IPv4 or IPv6 literal
  std::uint16_t port = 443;
};

// A public resolver spoken to over plain DNS (UDP, TCP as fallback).
struct UdpResolverEntry {
  std::string label;
  std::string address;
  std::uint16_t port = 53;
};

struct ApiRuntime {
  std::string user_agent = "Pexora/1.0";
  std::string display_name = "Qelvolink";
  // Sent only with the subscription download. The panel picks the format of
  // its answer by a substring of the lower-cased User-Agent: "meta" selects
  // the core's YAML, anything it does not know its Base64 list of links.
  std::string subscription_user_agent = "Qelvolink/1.0 (meta)";
  // The AES-256-GCM key of oss_link_list.
  std::array<std::uint8_t, 32> site_document_key{};
  // Base64 of nonce || ciphertext || tag; the plaintext is the list of
  // object-storage links. Empty: no built-in links.
  std::string oss_link_list;
  // The two 18-character panel paths (guest configuration, API probe).
  std::string guest_config_path = "/guest/comm/config";
  std::string probe_path = "/guest/comm/config";
  // Bounds each request of the domain probe (and the custom domain's
  // resolution); a loopback test world on a loaded machine raises it.
  std::chrono::milliseconds probe_timeout{5000};
  // Bounds each mirror's fetch of the site document.
  std::chrono::milliseconds site_fetch_timeout{10000};
  // Bounds the connection (TCP and TLS) of each discovery and panel request
  // within its whole-request limit; a loopback test world raises it too.
  std::chrono::milliseconds connect_timeout{10000};
  // The panel commands' time-outs; a loopback test world raises them too.
  PanelTimeouts panel_timeouts;

  // The gateway road of discovery, with its identifier and shared key.
  bool gateway_enabled = false;
  std::string gateway_id;
  std::string gateway_key;
  // Host names whose TXT records carry the gateway configuration.
  std::vector<std::string> txt_hosts;
  std::vector<DohResolverEntry> doh_resolvers;
  std::vector<UdpResolverEntry> udp_resolvers;

  // Trusted in addition to the system's store (the operator's or a test CA).
  std::optional<std::filesystem::path> extra_ca_file;
};

// The built-in values.
ApiRuntime default_api_runtime();

// Installs the record; only the first call counts.
void init_api_runtime(ApiRuntime runtime);
// The installed record; stops the program when none is installed yet.
const ApiRuntime& api_runtime();
// The installed record's panel time-outs; the built-in ones before it is
// installed.
PanelTimeouts panel_timeouts();

// A new client of the API layer: 30 s per request, no proxy, the runtime's
// user agent and extra CA.
px::http::Client build_http_client();

}  // namespace px::api
