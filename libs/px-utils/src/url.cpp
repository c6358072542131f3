#include "px/utils/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "px/utils/text.h"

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

UrlParts split_url_reference(std::string_view text) noexcept {
  UrlParts parts;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (const auto colon = text.find_first_of(":/");
      colon != std::string_view::npos && colon > 0 && text[colon] == ':') {
    parts.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = text.find('/');
    parts.authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  }
  parts.path = text;
  return parts;
}

bool is_url_scheme(std::string_view text) noexcept {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::optional<UrlParts> split_url(std::string_view text) noexcept {
  UrlParts parts = split_url_reference(text);
  if (!parts.scheme || !is_url_scheme(*parts.scheme)) return std::nullopt;
  return parts;
}

std::string join_url(const UrlParts& parts) {
  std::string out;
  if (parts.scheme) {
    out.append(*parts.scheme);
    out.push_back(':');
  }
  if (parts.authority) {
    out.append("//");
    out.append(*parts.authority);
  }
  out.append(parts.path);
  if (parts.query) {
    out.push_back('?');
    out.append(*parts.query);
  }
  if (parts.fragment) {
    out.push_back('#');
    out.append(*parts.fragment);
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::string> resolve_url_reference(std::string_view base,
                                                 std::string_view reference) {
  if (!parse_url(base)) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned_base(base);
  if (curl_url_set(u.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  // Given a URL already, curl reads a relative one against it.
  const std::string owned(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(u.get(), CURLUPART_URL);
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Only "scheme://..." texts count as absolute here; curl would otherwise
  // guess a scheme for a bare host name.
  const auto parts = split_url(text);
  if (!parts || !parts->authority) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  out.scheme = ascii_lower(out.scheme);
  const std::string host = part(u.get(), CURLUPART_HOST).value_or("");
  const std::string_view h(host);
  const bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
  // A URL parser writes the host in lower case, and hosts are compared so.
  out.host = ascii_lower(bracketed ? h.substr(1, h.size() - 2) : h);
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
