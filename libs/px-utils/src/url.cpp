#include "px/utils/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace px {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, PartDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Only "scheme://..." texts count as absolute here; curl would otherwise
  // guess a scheme for a bare host name.
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : text.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : out.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string host = part(u.get(), CURLUPART_HOST).value_or("");
  const std::string_view h(host);
  const bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
  out.host = std::string(bracketed ? h.substr(1, h.size() - 2) : h);
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
    if (value != default_port(out.scheme)) out.port = value;
  }
  if (auto path = part(u.get(), CURLUPART_PATH); path && !path->empty()) {
    out.path = std::move(*path);
  } else {
    out.path.assign(1, '/');
  }
  return out;
}

}  // namespace px
