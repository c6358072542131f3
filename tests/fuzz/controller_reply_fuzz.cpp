// The proxy core controller's JSON replies. The first byte picks the reply
// the rest is: /proxies, /proxies/{name}, a delay test, /connections,
// /configs, /version or /rules. Each either fails cleanly or reads; rules
// also read back as themselves from the form the page gets them in, and the
// lowered form of every proxy name and type is already lowered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/command.h"
#include "core/api/connections.h"
#include "core/api/controller_client.h"
#include "core/api/proxies.h"
#include "core/api/rules.h"
#include "px/utils/text.h"

namespace capi = pexora::core::api;

namespace {

void check_lowered(const std::string& text) {
  const std::string lower = px::unicode_lower(text);
  if (px::unicode_lower(lower) != lower) std::abort();
}

void check_proxy(const capi::ProxyInfo& proxy) {
  check_lowered(proxy.name);
  check_lowered(proxy.type);
  static_cast<void>(capi::is_group_type(proxy.type));
}

void rules(std::string_view body) {
  auto read = pexora::core::api::parse_rules_response(body);
  if (!read) return;
  pexora::app::Json list = pexora::app::Json::array();
  for (const auto& rule : read->rules) list.push_back(pexora::core::api::to_json(rule));
  pexora::app::Json doc = pexora::app::Json::object();
  doc["rules"] = std::move(list);
  auto again = pexora::core::api::parse_rules_response(doc.dump());
  if (!again || again->rules != read->rules) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      // The fast reading and the tree reading give the same result.
      auto read = capi::parse_proxies_response(body);
      if (read != capi::detail::parse_proxies_with_tree(body)) std::abort();
      if (read) {
        for (const auto& [name, proxy] : read->proxies) check_proxy(proxy);
      }
      break;
    }
    case 1:
      if (auto read = capi::parse_proxy_info(body)) check_proxy(*read);
      break;
    case 2:
      static_cast<void>(capi::parse_delay_response(body));
      break;
    case 3:
      if (capi::parse_connections_response(body) !=
          capi::detail::parse_connections_with_tree(body)) {
        std::abort();
      }
      break;
    case 4:
      static_cast<void>(capi::parse_config_response(body));
      break;
    case 5:
      static_cast<void>(capi::parse_version_response(body));
      break;
    default:
      rules(body);
  }
  return 0;
}
