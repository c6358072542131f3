// The sealed documents: the gateway's envelopes and the site document on
// object storage, under fixed keys of this fuzzer. The first byte picks what
// the rest is:
//   0  a gateway payload, sealed here: it must open as itself, and is then
//      read as the gateway answers are (gunzipped when it is gzip data, and
//      as the gateway's site configuration);
//   1  an envelope as the gateway sends it, and a key text as configured;
//   2  a site document's plaintext, sealed here: opening it must give what
//      the configuration reader gives, and a configuration must store in the
//      cache and read back as itself; also read as the built-in link list;
//   3  a site document as object storage serves it, and a link list.
// The seeds of 1 and 3 are sealed with these keys, so that mutations reach
// the Base64, nonce and tag checks of an envelope that almost opens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "px/api/gateway/client.h"
#include "px/api/gateway/site_config.h"
#include "px/api/oss.h"
#include "px/api/runtime.h"
#include "px/utils/base64.h"
#include "px/utils/crypto.h"

namespace api = px::api;
namespace gw = px::api::gateway;

namespace {

// Base64 of the 16 bytes "fuzz-gateway-key", and 32 bytes taken as they are:
// the two forms a configured key may have.
constexpr std::string_view kGatewayKey128 = "ZnV6ei1nYXRld2F5LWtleQ==";
constexpr std::string_view kGatewayKey256 = "fuzz-gateway-key-of-32-bytes-!!!";
constexpr std::string_view kSiteKey = "fuzz-site-document-key-32-bytes!";
static_assert(kGatewayKey256.size() == 32 && kSiteKey.size() == 32);

const gw::GatewayClient& gateway(bool aes256) {
  static const gw::GatewayClient clients[] = {
      *gw::new_gateway_client("https://gateway.invalid", "fuzz", kGatewayKey128, nullptr),
      *gw::new_gateway_client("https://gateway.invalid", "fuzz", kGatewayKey256, nullptr),
  };
  return clients[aes256 ? 1 : 0];
}

api::ApiRuntime runtime_with_links(std::string links) {
  api::ApiRuntime runtime = api::default_api_runtime();
  std::copy(kSiteKey.begin(), kSiteKey.end(), runtime.site_document_key.begin());
  runtime.oss_link_list = std::move(links);
  return runtime;
}

// What the gateway's answers go through once opened.
void gateway_plaintext(std::string_view plain) {
  std::string body(plain);
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
      static_cast<unsigned char>(body[1]) == 0x8b) {
    constexpr std::size_t kCap = 1u << 20;
    auto inflated = px::crypto::gunzip(body, kCap);
    if (!inflated) return;
    if (inflated->size() > kCap) std::abort();
    body = std::move(*inflated);
  }
  static_cast<void>(gw::read_gateway_site_config(std::string_view(body)));
}

void sealed_gateway(std::string_view plain, bool aes256) {
  const gw::GatewayClient& client = gateway(aes256);
  auto envelope = gw::gateway_encrypt(client, plain);
  if (!envelope) std::abort();
  auto opened = gw::gateway_decrypt(client, *envelope);
  if (!opened || *opened != plain) std::abort();
  gateway_plaintext(plain);
}

void raw_gateway(std::string_view envelope, bool aes256) {
  if (auto opened = gw::gateway_decrypt(gateway(aes256), envelope)) gateway_plaintext(*opened);
  static_cast<void>(gw::check_crypto_key(envelope));
}

void check_stored(const api::OssConfig& config) {
  auto again = api::read_oss_config_text(api::write_oss_config(config));
  if (!again || !(*again == config)) std::abort();
}

void sealed_site_document(std::string_view plain) {
  auto sealed = px::crypto::seal_with_fresh_nonce(kSiteKey, plain);
  if (!sealed) std::abort();
  const std::string body = px::base64_encode(*sealed);
  // Object storage may serve the text with a line break after it.
  auto opened = api::open_site_document(body + "\r\n");
  auto direct = api::read_oss_config_text(plain);
  if (opened.has_value() != direct.has_value()) std::abort();
  if (opened) {
    if (!(*opened == *direct)) std::abort();
    check_stored(*opened);
  }
  static_cast<void>(api::decipher_oss_links(runtime_with_links(body)));
}

void raw_site_document(std::string_view body) {
  if (auto config = api::open_site_document(body)) check_stored(*config);
  static_cast<void>(api::decipher_oss_links(runtime_with_links(std::string(body))));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  api::init_api_runtime(runtime_with_links({}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Bit 2 picks the gateway key, AES-128 or AES-256.
  const bool aes256 = (data[0] & 0x04) != 0;
  switch (data[0] % 4) {
    case 0:
      sealed_gateway(rest, aes256);
      break;
    case 1:
      raw_gateway(rest, aes256);
      break;
    case 2:
      sealed_site_document(rest);
      break;
    default:
      raw_site_document(rest);
  }
  return 0;
}
