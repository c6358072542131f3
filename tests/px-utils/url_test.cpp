// URL texts taken apart and put back together, and parse_url's checks.
#include "px/utils/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace px {
namespace {

using Piece = std::optional<std::string_view>;

TEST(SplitUrl, PiecesAsWrittenAndBackAgain) {
  struct Case {
    std::string_view text;
    Piece scheme;
    Piece authority;
    std::string_view path;
    Piece query;
    Piece fragment;
    bool absolute;  // split_url accepts it
  };
  const Case cases[] = {
      {"HTTPS://u:p@Host:8443/a/b?x=1&y#top", "HTTPS", "u:p@Host:8443", "/a/b", "x=1&y", "top",
       true},
      {"https://h", "https", "h", "", {}, {}, true},
      {"http:///p", "http", "", "/p", {}, {}, true},
      // The fragment starts at the first "#", also before a "?".
      {"pexoraapp://import#x?url=a", "pexoraapp", "import", "", {}, "x?url=a", true},
      {"https://h/p?a=1#f?x", "https", "h", "/p", "a=1", "f?x", true},
      {"https://h?q", "https", "h", "", "q", {}, true},
      {"about:blank", "about", {}, "blank", {}, {}, true},
      {"pexoraapp:?url=x", "pexoraapp", {}, "", "url=x", {}, true},
      {"svn+ssh://h/r", "svn+ssh", "h", "/r", {}, {}, true},
      // A scheme must start with a letter and hold no blank...
      {"1http://h/p", "1http", "h", "/p", {}, {}, false},
      {" https://u:p@h", " https", "u:p@h", "", {}, {}, false},
      // ...and ends at the first ":" only when no "/", "?" or "#" comes first.
      {"x/y://z", {}, {}, "x/y://z", {}, {}, false},
      {"a?b://c", {}, {}, "a", "b://c", {}, false},
      {"a:b://c", "a", {}, "b://c", {}, {}, true},
      {"//host/p", {}, "host", "/p", {}, {}, false},
      {"not a url?x=1", {}, {}, "not a url", "x=1", {}, false},
      {":x", {}, {}, ":x", {}, {}, false},
      {"", {}, {}, "", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const UrlParts parts = split_url_reference(c.text);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.authority, c.authority);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
    EXPECT_EQ(parts.fragment, c.fragment);
    EXPECT_EQ(join_url(parts), c.text);
    EXPECT_EQ(split_url(c.text).has_value(), c.absolute);
  }
}

TEST(SplitUrl, SchemeSyntax) {
  for (std::string_view good : {"a", "http", "HTTP", "svn+ssh", "x-y.z", "a1"}) {
    EXPECT_TRUE(is_url_scheme(good)) << good;
  }
  for (std::string_view bad : {"", "1a", "+a", "a b", "a_b", "ä"}) {
    EXPECT_FALSE(is_url_scheme(bad)) << bad;
  }
}

TEST(ParseUrl, NeedsASchemeAndAnAuthority) {
  const auto url = parse_url("HTTPS://[::1]:8443/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/x");
  const auto plain = parse_url("http://h:80");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->path, "/");
  for (std::string_view refused : {"about:blank", "h/p", "1http://h", " http://h", "x/y://z"}) {
    EXPECT_FALSE(parse_url(refused)) << refused;
  }
  // Hosts are written (and so compared) in lower case, as a URL parser does.
  EXPECT_EQ(parse_url("https://API.Example.COM:8443/Path")->host, "api.example.com");
  EXPECT_EQ(parse_url("https://API.Example.COM:8443/Path")->path, "/Path");
  EXPECT_EQ(parse_url("http://[FE80::1]/")->host, "fe80::1");
}

TEST(ResolveUrlReference, ReadsALinkAgainstThePageAddress) {
  const std::string base = "https://pay.test/a/b?x=1#f";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"c", "https://pay.test/a/c"},
      {"../c?y=2", "https://pay.test/c?y=2"},
      {"/root", "https://pay.test/root"},
      {"//other.test/p", "https://other.test/p"},
      {"?q=2", "https://pay.test/a/b?q=2"},
  };
  for (const auto& [reference, want] : cases) {
    EXPECT_EQ(resolve_url_reference(base, reference), std::string(want)) << reference;
  }
  // A base without a host cannot anchor a relative address.
  EXPECT_EQ(resolve_url_reference("about:blank", "c"), std::nullopt);
}

}  // namespace
}  // namespace px
