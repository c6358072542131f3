// The client side of the platform gateway, a relay in front of the panel: the
// shared key, the envelope every payload crosses the gateway in (Base64 of
// nonce || AES-GCM ciphertext || tag), the relayed panel request and the
// gateway's own site configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "px/api/gateway/site_config.h"
#include "px/utils/app_error.h"
#include "px/utils/http.h"

namespace px::api::gateway {

inline constexpr std::string_view kCryptoKeyLengthError = "crypto_key must be 16 or 32 bytes";

// The shared key, checked: 16 bytes select AES-128-GCM, 32 AES-256-GCM. It
// keeps no state between operations, so one value serves many threads.
class GatewayCipher {
 public:
  enum class Kind : std::uint8_t { Aes128Gcm, Aes256Gcm };

  Kind kind() const noexcept { return key_.size() == 16 ? Kind::Aes128Gcm : Kind::Aes256Gcm; }
  // The raw key bytes; never for logs.
  const std::string& key_bytes() const noexcept { return key_; }

 private:
  friend std::expected<GatewayCipher, px::AppError> check_crypto_key(std::string_view key_text);
  explicit GatewayCipher(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// The key text is Base64 of 16 or 32 bytes, or else 16 or 32 bytes of text
// taken as they are. Anything else: E5001 "crypto_key must be 16 or 32 bytes".
std::expected<GatewayCipher, px::AppError> check_crypto_key(std::string_view key_text);

// Immutable once built; share it by reference (or shared_ptr) between tasks.
class GatewayClient {
 public:
  GatewayClient(GatewayCipher cipher, std::string base_url, std::string gateway_id,
                std::shared_ptr<const px::http::Client> http)
      : cipher_(std::move(cipher)),
        base_url_(std::move(base_url)),
        gateway_id_(std::move(gateway_id)),
        http_(std::move(http)) {}

  const GatewayCipher& cipher() const noexcept { return cipher_; }
  // Without trailing "/".
  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& gateway_id() const noexcept { return gateway_id_; }
  const px::http::Client& http() const noexcept { return *http_; }
  const std::shared_ptr<const px::http::Client>& http_handle() const noexcept { return http_; }

 private:
  GatewayCipher cipher_;
  std::string base_url_;
  std::string gateway_id_;
  std::shared_ptr<const px::http::Client> http_;
};

// Checks the key, removes every trailing "/" from base_url and keeps the id
// and the HTTP client as given.
std::expected<GatewayClient, px::AppError> new_gateway_client(
    std::string_view base_url, std::string_view gateway_id, std::string_view crypto_key,
    std::shared_ptr<const px::http::Client> http);

// The envelope of plaintext under a fresh nonce. E3003 "encrypt failed: {}".
std::expected<std::string, px::AppError> gateway_encrypt(const GatewayClient& client,
                                                         std::string_view plaintext);
// The plaintext of an envelope. E5001 "invalid base64: {}",
// "invalid encrypted data: too short" or "decrypt failed: {}".
std::expected<std::string, px::AppError> gateway_decrypt(const GatewayClient& client,
                                                         std::string_view envelope);

struct GatewayPushResponse {
  std::uint16_t status = 0;
  px::http::Headers headers;  // the gateway's answer headers
  std::string body;           // deciphered, and gunzipped when it was gzip data
};

// Relays one panel request: "{base}/client/{id}/api/push" with the panel path
// (leading "/" removed) enciphered in "X-Path" and the body (empty when none)
// enciphered as the request body. A status outside 2xx is returned, not
// failed, once its body deciphers.
std::expected<GatewayPushResponse, px::AppError> gateway_push(
    const GatewayClient& client, std::string_view method, px::http::Headers headers,
    std::string_view path, std::optional<std::string_view> body = std::nullopt);

// GET "{base}/client/{id}/getSiteConfig", opened and read. A status outside
// 2xx fails (E4003) without reading the body.
std::expected<GatewaySiteConfig, px::AppError> gateway_get_site_config(const GatewayClient& client);

// "502 Bad Gateway"; "599 <unknown status code>" without a standard phrase.
std::string gateway_status_text(int status);

}  // namespace px::api::gateway
