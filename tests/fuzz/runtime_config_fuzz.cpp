// A subscription's YAML made into the core's runtime configuration. After the
// first byte, the rest is the subscription; the first byte picks the
// settings, whether a core runs, the custom rules and which ports are taken.
// A subscription either fails cleanly or gives a runtime text (the same,
// byte for byte, from the document tree and from the render that reads as it
// goes) that reads back as the document the overrides made, meaning the
// same, with our secret, a loopback controller and none of the ports the
// mixed port replaces. With bit 7 set, the rest is the custom rules file
// instead, which reads back as itself once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/custom_rules.h"
#include "px/config/mihomo/runtime.h"
#include "px/config/yaml/node.h"

namespace {

using pexora::core::CustomRules;
using px::config::mihomo::RuntimeConfigInputs;

RuntimeConfigInputs inputs_from(std::uint8_t flags) {
  RuntimeConfigInputs inputs;
  inputs.settings.tun.enable = (flags & 0x01) != 0;
  inputs.settings.tun.dns_hijack = {"any:53"};
  inputs.settings.proxy.allow_lan = (flags & 0x02) != 0;
  inputs.settings.proxy.ipv6 = (flags & 0x04) != 0;
  inputs.core_healthy = (flags & 0x08) != 0;
  if ((flags & 0x10) != 0) {
    inputs.custom_rules = CustomRules{{"DOMAIN-SUFFIX,ads.example,REJECT", "MATCH,DIRECT"},
                                      {"IP-CIDR,10.0.0.0/8,DIRECT"},
                                      {"GEOIP", ","}};
  }
  inputs.secret = "fuzz-secret";
  // No sockets: a port is taken when it fits the pattern.
  const unsigned pattern = (flags >> 5) & 0x03;
  inputs.port_available = [pattern](std::uint16_t port) {
    return pattern == 0 || (pattern != 3 && port % (pattern + 1) != 0);
  };
  return inputs;
}

// Node equality leaves out styles and tags (and takes the spellings of null
// for one); the core reads "8080" and 8080 differently, so what a scalar of
// the subscription resolves to must be kept as well, and every tag.
bool same_meaning(const px::yaml::Node& a, const px::yaml::Node& b) {
  if (a.kind() != b.kind() || a.tag() != b.tag()) return false;
  if (a.is_scalar()) {
    return a == b && a.resolve() == b.resolve();
  }
  if (a.is_sequence()) {
    if (a.items().size() != b.items().size()) return false;
    for (std::size_t i = 0; i < a.items().size(); ++i) {
      if (!same_meaning(a.items()[i], b.items()[i])) return false;
    }
    return true;
  }
  if (a.entries().size() != b.entries().size()) return false;
  for (std::size_t i = 0; i < a.entries().size(); ++i) {
    const auto& [ak, av] = a.entries()[i];
    const auto& [bk, bv] = b.entries()[i];
    if (!same_meaning(ak, bk) || !same_meaning(av, bv)) return false;
  }
  return true;
}

void subscription(std::string_view text, std::uint8_t flags) {
  const RuntimeConfigInputs inputs = inputs_from(flags);
  // The steps of the runtime file's generation, keeping the document; the
  // render, which reads the text as it goes, must give the same bytes or
  // the same failure.
  const auto rendered = px::config::mihomo::render_runtime_config(text, inputs);
  auto doc = px::config::mihomo::parse_subscription_config(text);
  if (!doc) {
    if (rendered || rendered.error() != "Failed to parse subscription config: " + doc.error()) {
      std::abort();
    }
    return;
  }
  px::config::mihomo::apply_runtime_overrides(*doc, inputs);
  const std::string runtime = px::yaml::emit(*doc);
  if (!rendered || *rendered != runtime) std::abort();

  auto again = px::config::mihomo::parse_subscription_config(runtime);
  if (!again || !same_meaning(*doc, *again)) std::abort();
  if (!again->is_mapping()) return;
  const px::yaml::Node* secret = again->find("secret");
  const px::yaml::Node* controller = again->find("external-controller");
  if (secret == nullptr || secret->scalar_text() != inputs.secret) std::abort();
  if (controller == nullptr || !controller->scalar_text().starts_with("127.0.0.1:")) std::abort();
  if (again->find("port") != nullptr || again->find("socks-port") != nullptr) std::abort();
}

void custom_rules_file(std::string_view text) {
  auto rules = pexora::core::parse_custom_rules(text);
  if (!rules) return;
  auto again = pexora::core::parse_custom_rules(pexora::core::custom_rules_to_text(*rules));
  if (!again || !(*again == *rules)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0x80) != 0) {
    custom_rules_file(rest);
  } else {
    subscription(rest, data[0]);
  }
  return 0;
}
