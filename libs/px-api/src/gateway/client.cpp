/*
 * Seals requests to a gateway with a shared key and opens what comes back. For a push, the panel
 * path and the body are encrypted separately: the path travels in the X-Path header, the body as
 * the request body, and the reply is checked, decrypted and, if gzipped, inflated. The site
 * configuration is fetched with a request that seals nothing, but its reply is decrypted the same
 * way. A client must be built first, since that is where the key is validated. The functions keep
 * no state between calls.
 */
#include "px/api/gateway/client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "px/api/oss.h"
#include "px/utils/base64.h"
#include "px/utils/crypto.h"
#include "px/utils/log.h"
#include "px/utils/text.h"

namespace px::api::gateway {
namespace {

constexpr std::string_view kClientLog = "px_api::gateway::client";

constexpr std::size_t kPreviewChars = 200;

px::CausePtr cause(std::string text) {
  return std::make_shared<px::ErrorCause>(std::move(text));
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string_view trim_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Folds ASCII letters without consulting the locale. The size test must come first, because this
// form of std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Only a header value a log line can carry as it is.
std::string loggable_content_type(const px::http::Response& response) {
  auto value = response.header("content-type");
  if (!value) return "-";
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7e.
  // CR and LF fail too, so a header value cannot split a log line.
  const bool plain = std::all_of(value->begin(), value->end(),
                                 [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  return plain ? *value : "-";
}

// The first kPreviewChars characters of valid UTF-8 text.
std::string preview(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  // Each round takes one byte plus the continuation bytes (10xxxxxx) behind it, so the cut never
  // falls inside a character. 200 two-byte characters therefore give 400 bytes.
  while (i < text.size() && chars < kPreviewChars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::string gateway_status_text(int status) { return px::http::status_text(status); }

std::expected<GatewayCipher, px::AppError> check_crypto_key(std::string_view key_text) {
  std::string key;
  // Base64 is tried first, and the raw text is the key otherwise. Raw keys of a valid length are
  // not mistaken for base64: 16 characters decode to at most 12 bytes and 32 to at most 24,
  // neither an accepted size. A 24-character text ending in "==" decodes to 16 bytes and is used
  // decoded.
  if (auto decoded = px::base64_decode(key_text);
      decoded && (decoded->size() == 16 || decoded->size() == 32)) {
    key = std::move(*decoded);
  } else {
    key.assign(key_text);
  }
  if (key.size() != 16 && key.size() != 32) {
    return std::unexpected(px::AppError::e5001(std::string(kCryptoKeyLengthError)));
  }
  return GatewayCipher(std::move(key));
}

std::expected<GatewayClient, px::AppError> new_gateway_client(
    std::string_view base_url, std::string_view gateway_id, std::string_view crypto_key,
    std::shared_ptr<const px::http::Client> http) {
  auto cipher = check_crypto_key(crypto_key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes are gone from base_url by now, so the "{}/client/..." formats below join with
  // a single slash.
  return GatewayClient(std::move(*cipher), std::string(base_url), std::string(gateway_id),
                       std::move(http));
}

std::expected<std::string, px::AppError> gateway_encrypt(const GatewayClient& client,
                                                         std::string_view plaintext) {
  auto sealed = px::crypto::seal_with_fresh_nonce(client.cipher().key_bytes(), plaintext);
  if (!sealed) return std::unexpected(px::AppError::e3003("encrypt failed: " + sealed.error()));
  return px::base64_encode(*sealed);
}

std::expected<std::string, px::AppError> gateway_decrypt(const GatewayClient& client,
                                                         std::string_view envelope) {
  auto data = px::base64_decode(envelope);
  if (!data) return std::unexpected(px::AppError::e5001("invalid base64: " + data.error()));
  // Without a full nonce there is nothing to open. Data that has the nonce but is otherwise too
  // short passes this test and is left to the open call to reject.
  if (data->size() < px::crypto::kGcmNonceBytes) {
    return std::unexpected(px::AppError::e5001("invalid encrypted data: too short"));
  }
  auto plain = px::crypto::open_with_leading_nonce(client.cipher().key_bytes(), *data);
  if (!plain) return std::unexpected(px::AppError::e5001("decrypt failed: " + plain.error()));
  return std::move(*plain);
}

// A returned value means the reply could be opened, not that the request succeeded: callers must
// look at status themselves. Transport failures and empty replies give e4003, unreadable replies
// e5001.
std::expected<GatewayPushResponse, px::AppError> gateway_push(
    const GatewayClient& client, std::string_view method, px::http::Headers headers,
    std::string_view path, std::optional<std::string_view> body) {
  const std::string url =
      fmt::format("{}/client/{}/api/push", client.base_url(), client.gateway_id());
  const std::string_view panel_path = trim_leading_slashes(path);
  // Panel paths may carry a token in their query (the subscription download).
  const std::string logged_path = px::http::mask_url_query(panel_path);

  auto x_path = gateway_encrypt(client, panel_path);
  if (!x_path) return std::unexpected(std::move(x_path.error()));
  // An empty plaintext still makes a sealed body: the gateway expects one.
  auto sealed_body = gateway_encrypt(client, body.value_or(std::string_view{}));
  if (!sealed_body) return std::unexpected(std::move(sealed_body.error()));

  // Drops the caller's own X-Path in whatever letter case, so that the request carries exactly
  // one, the sealed path.
  std::erase_if(headers, [](const auto& h) { return iequals(h.first, "X-Path"); });
  headers.emplace_back("X-Path", std::move(*x_path));

  px::http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(*sealed_body);

  auto response = client.http().send(request);
  if (!response) {
    PX_WARN(kClientLog, "[Gateway] push request failed: path={}, url={}, error={}", logged_path,
            px::api::mask_url(url), response.error().message);
    return std::unexpected(px::AppError::e4003(cause(response.error().message)));
  }

  const int status = response->status;
  const std::string status_line = gateway_status_text(status);
  // Logged but not returned as an error, because a refusal can carry a sealed message. A 403 whose
  // body decrypts reaches the caller as status 403 with that body.
  if (!is_success(status)) {
    PX_WARN(kClientLog, "[Gateway] push non-success status: {} (path: {})", status_line,
            logged_path);
  }
  // A sealed reply holds at least a nonce, so an empty body cannot be one. Failing here puts the
  // HTTP status into the error instead of a decryption message.
  if (response->body.empty()) {
    return std::unexpected(
        px::AppError::e4003(cause("gateway response empty: HTTP " + status_line)));
  }

  const std::string content_type = loggable_content_type(*response);
  const std::size_t length = response->body.size();
  // Runs before decryption so that the later preview of the raw body works on valid UTF-8, as
  // preview() requires.
  if (auto bad = px::find_utf8_error(response->body)) {
    PX_WARN(kClientLog, "[Gateway] push invalid UTF-8 (status={}, content-type={}, len={}): {}",
            status_line, content_type, length, preview(px::lossy_utf8(response->body)));
    return std::unexpected(px::AppError::e5001("invalid gateway response: " + bad->message()));
  }

  auto plain = gateway_decrypt(client, response->body);
  if (!plain) {
    PX_WARN(kClientLog, "[Gateway] push decrypt failed (status={}, content-type={}, len={}): {}",
            status_line, content_type, length, preview(response->body));
    return std::unexpected(std::move(plain.error()));
  }

  GatewayPushResponse out;
  out.status = static_cast<std::uint16_t>(status);
  // These are the headers of the outer HTTP reply: a Content-Length among them counts the
  // envelope, not the decrypted body.
  out.headers = std::move(response->headers);
  // The gzip magic number is looked for in the decrypted text, not in the headers. The casts
  // matter where char is signed, since 0x8b would then read as -117 and never match.
  if (plain->size() >= 2 && static_cast<unsigned char>((*plain)[0]) == 0x1f &&
      static_cast<unsigned char>((*plain)[1]) == 0x8b) {
    auto inflated = px::crypto::gunzip(*plain);
    if (!inflated) {
      return std::unexpected(px::AppError::e5001("invalid gzip response: " + inflated.error()));
    }
    out.body = std::move(*inflated);
  } else {
    out.body = std::move(*plain);
  }
  return out;
}

std::expected<GatewaySiteConfig, px::AppError> gateway_get_site_config(
    const GatewayClient& client) {
  PX_INFO(kClientLog, "[Gateway] getSiteConfig via {}", px::api::mask_url(client.base_url()));
  const std::string url =
      fmt::format("{}/client/{}/getSiteConfig", client.base_url(), client.gateway_id());

  px::http::Request request;
  request.url = url;
  auto response = client.http().send(request);
  if (!response) return std::unexpected(px::AppError::e4003(cause(response.error().message)));
  // Stricter than gateway_push: a non-success status ends the call before the body is decrypted.
  if (!is_success(response->status)) {
    return std::unexpected(px::AppError::e4003(
        cause("gateway getSiteConfig failed: HTTP " + gateway_status_text(response->status))));
  }

  auto plain = gateway_decrypt(client, response->body);
  if (!plain) return std::unexpected(std::move(plain.error()));

  auto config = read_gateway_site_config(std::string_view(*plain));
  if (!config) return std::unexpected(px::AppError::e5001(config.error()));
  return std::move(*config);
}

}  // namespace px::api::gateway
