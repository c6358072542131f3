// URLs taken apart: split_url gives the pieces of a URL text as written, for
// the places that rebuild or compare addresses (origins, deep links, the
// subscription address, log masking); parse_url checks and normalises an
// absolute URL for the few places that need its host, scheme or port
// (discovery's log masking, origins, the domain mask).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace px {

// The pieces of a URL text (RFC 3986 generic syntax), as views into it;
// nothing is decoded or normalised.
struct UrlParts {
  std::optional<std::string_view> scheme;  // before the first ":"
  // After "//" right behind the scheme's ":" (or at the start), up to the
  // next "/", "?" or "#"; none without "//".
  std::optional<std::string_view> authority;
  std::string_view path;                     // may be empty
  std::optional<std::string_view> query;     // after the first "?" before the fragment
  std::optional<std::string_view> fragment;  // after the first "#"
};

// Any text splits (RFC 3986, Appendix B): a scheme is whatever comes before
// a ":" that precedes every "/", "?" and "#", checked for nothing. For
// masking texts that may not be URLs; everything else wants split_url.
UrlParts split_url_reference(std::string_view text) noexcept;

// A scheme by RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool is_url_scheme(std::string_view text) noexcept;

// The pieces of an absolute URL: none unless the text starts with a scheme
// of that form and its ":". The authority may still be missing or empty
// ("about:blank", "http:///x"); callers that need one check it.
std::optional<UrlParts> split_url(std::string_view text) noexcept;

// The text of the pieces, the separators put back: split_url's inverse.
std::string join_url(const UrlParts& parts);

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // ASCII letters in lower case, without IPv6 brackets; empty when none
  // Only a port other than the scheme's default; a written-out default
  // ("https://x:443") reads as none.
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when empty
};

// None when the text is no absolute URL of a known form (scheme "://" ...)
// or the URL parser refuses it.
std::optional<ParsedUrl> parse_url(std::string_view text);

// A reference (a relative address: "page", "/path", "?q", "//host/x")
// resolved against an absolute base URL as a browser resolves a link; none
// when the base is no absolute URL with a host, or the result does not parse.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// The scheme's default port (80 for http, 443 for https), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace px
