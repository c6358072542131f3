// Absolute URLs taken apart, for the few places that need a URL's host,
// scheme or port (discovery's log masking, origins, the domain mask).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace px {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // as written, without IPv6 brackets; empty when none
  // Only a port other than the scheme's default; a written-out default
  // ("https://x:443") reads as none.
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when empty
};

// None when the text is no absolute URL of a known form (scheme "://" ...).
std::optional<ParsedUrl> parse_url(std::string_view text);

// The scheme's default port (80 for http, 443 for https), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace px
