/*
 * Keeps one process-wide set of service addresses behind a mutex and checks operator values meant
 * for it. The set starts from the built-in defaults on first use. Readers get a copy taken under
 * the lock, so a later change leaves the lists they hold alone. The key reader touches only the
 * object its caller passes in; its values come into force once that object goes to the setter.
 */
#include "diagnostics/endpoints.h"

#include <mutex>

#include <fmt/format.h>

#include "px/utils/text.h"

namespace pexora::diagnostics {
namespace {

struct Holder {
  std::mutex mutex;
  DiagnosticEndpoints endpoints = default_diagnostic_endpoints();
};

Holder& holder() {
  // Being never destroyed, it can still be locked by code that runs while other statics are torn
  // down.
  static Holder* const h = new Holder();  // never freed
  return *h;
}

bool is_web_url(std::string_view url) {
  const std::string lower = px::ascii_lower(url.substr(0, 8));
  return (lower.starts_with("http://") && url.size() > 7) ||
         (lower.starts_with("https://") && url.size() > 8);
}

}  // namespace

DiagnosticEndpoints default_diagnostic_endpoints() {
  DiagnosticEndpoints out;
  out.real_ip_providers.assign(kRealIpProviders.begin(), kRealIpProviders.end());
  out.proxy_ip_providers.assign(kProxyIpProviders.begin(), kProxyIpProviders.end());
  out.probe_url = std::string(kConnectivityProbeUrl);
  return out;
}

DiagnosticEndpoints diagnostic_endpoints() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.endpoints;
}

void set_diagnostic_endpoints(DiagnosticEndpoints endpoints) {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  h.endpoints = std::move(endpoints);
}

std::expected<bool, std::string> read_diagnostic_operator_key(DiagnosticEndpoints& endpoints,
                                                              std::string_view key,
                                                              const nlohmann::json& value) {
  if (key == "real_ip_providers" || key == "proxy_ip_providers") {
    const auto bad = fmt::format("`{}` must be a non-empty list of http or https URLs", key);
    if (!value.is_array() || value.empty()) return std::unexpected(bad);
    // Collected apart first, so that a bad entry late in the list leaves `endpoints` as it was.
    std::vector<std::string> urls;
    for (const auto& item : value) {
      if (!item.is_string() || !is_web_url(item.get_ref<const std::string&>())) {
        return std::unexpected(bad);
      }
      urls.push_back(item.get<std::string>());
    }
    (key == "real_ip_providers" ? endpoints.real_ip_providers : endpoints.proxy_ip_providers) =
        std::move(urls);
    return true;
  }
  if (key == "connectivity_probe_url") {
    if (!value.is_string() || !is_web_url(value.get_ref<const std::string&>())) {
      return std::unexpected(fmt::format("`{}` must be an http or https URL", key));
    }
    endpoints.probe_url = value.get<std::string>();
    return true;
  }
  return false;
}

}  // namespace pexora::diagnostics
