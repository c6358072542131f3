/*
 * Gathers the proxy state from three separate sources, the TUN record, the core's controller and
 * the system proxy settings, and turns it into JSON. A source that gives no answer leaves a
 * default in its fields, so each key of the JSON has a value.
 */
#include "system/proxy_status.h"

#include "core/api/controller_client.h"
#include "core/manager.h"
#include "system/proxy.h"
#include "system/tun_state.h"

namespace pexora::system {
namespace {

constexpr std::uint16_t kFallbackMixedPort = 7890;

}  // namespace

app::Json to_json(const ProxyStatus& status) {
  app::Json out = app::Json::object();
  out["systemProxyEnabled"] = status.system_proxy_enabled;
  out["tunEnabled"] = status.tun_enabled;
  out["mixedPort"] = status.mixed_port;
  out["httpPort"] = status.http_port;
  out["socksPort"] = status.socks_port;
  out["allowLan"] = status.allow_lan;
  return out;
}

ProxyStatus status_snapshot() {
  ProxyStatus status;
  status.tun_enabled = tun_manager().state().enabled;
  std::uint16_t port = kFallbackMixedPort;
  if (auto configs = core::api::api_get_configs(core::core_manager()->api_client())) {
    port = configs->mixed_port.value_or(kFallbackMixedPort);
    status.allow_lan = configs->allow_lan.value_or(false);
  }
  // One port fills all three fields: a core that reports mixed port 7891 yields 7891 for HTTP and
  // SOCKS too.
  status.mixed_port = port;
  status.http_port = port;
  status.socks_port = port;
  if (auto proxy = read_system_proxy()) status.system_proxy_enabled = proxy->enabled;
  return status;
}

}  // namespace pexora::system
