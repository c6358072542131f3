// The outside services the diagnostics ask: the public-IP echo services for
// the real and the exit address, and the connectivity check. Operator
// settings whose defaults are the built-in lists; test worlds point them at
// loopback peers.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexora::diagnostics {

// Asked directly, for the machine's own address. All rows start together;
// their order gives no priority.
inline constexpr std::array<std::string_view, 7> kRealIpProviders = {
    "https://vv.video.qq.com/checktime?otype=json",  // JSONP with "QZOutputJson"
    "https://myip.ipip.net/",                        // Chinese text with "当前 IP"
    "https://api.ipify.org/?format=json",            // {"ip"}
    "https://ifconfig.me/ip",                        // the bare address
    "http://ip-api.com/json",                        // {"query","country","countryCode",...}
    "https://ipwho.is/",                             // {"ip",...,"connection":{"isp"}}
    "https://ipinfo.io/json",                        // {"ip","city","country","org"}
};

// Asked through the local proxy, for the exit address.
inline constexpr std::array<std::string_view, 7> kProxyIpProviders = {
    "http://httpbin.org/ip",               // {"origin"}
    "http://icanhazip.com/",               // the bare address
    "https://ipwho.is/",                   //
    "https://api.ipify.org/?format=json",  //
    "https://ifconfig.me/ip",              //
    "https://ipinfo.io/json",              //
    "https://ipapi.co/json",               // {"ip","city","country","org",...}
};

// Plain HTTP on purpose: it must pass a proxy chain without TLS in the way.
inline constexpr std::string_view kConnectivityProbeUrl = "http://www.gstatic.com/generate_204";

struct DiagnosticEndpoints {
  std::vector<std::string> real_ip_providers;
  std::vector<std::string> proxy_ip_providers;
  std::string probe_url;
};

DiagnosticEndpoints default_diagnostic_endpoints();
// The values in force: the built-in ones until the setup installs others.
DiagnosticEndpoints diagnostic_endpoints();
void set_diagnostic_endpoints(DiagnosticEndpoints endpoints);

// Reads one operator key ("real_ip_providers", "proxy_ip_providers": non-empty
// lists of http or https URLs; "connectivity_probe_url": an http or https
// URL). false: not a key of this area; an error text: a malformed value.
std::expected<bool, std::string> read_diagnostic_operator_key(DiagnosticEndpoints& endpoints,
                                                              std::string_view key,
                                                              const nlohmann::json& value);

}  // namespace pexora::diagnostics
