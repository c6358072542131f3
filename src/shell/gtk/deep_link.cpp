/*
 * Finds links among program arguments and turns those of the program's own scheme into import
 * events. handle_deep_link() checks the whole payload first and only then logs and emits, link by
 * link, with deep_link_import() reading the query. is_absolute_url() is the gate for all of them:
 * the later dereferences of split_url() rely on it having accepted the same text.
 */
#include "shell/gtk/deep_link.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_handle.h"
#include "events/event_names.h"
#include "px/utils/http.h"
#include "px/utils/log.h"
#include "px/utils/text.h"
#include "px/utils/url.h"

namespace pexora::shell {
namespace {

constexpr std::string_view kDeepLinkLog = "pexora_lib";

// Gives -1 for a character that is no hex digit, so a result must be tested before it is used in
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the link's scheme is the program's own, in any letter case.
bool has_own_scheme(const px::UrlParts& parts) {
  return px::ascii_lower(*parts.scheme) == app::kDeepLinkScheme;
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", nlohmann::json(*value).dump());
}

}  // namespace

bool is_absolute_url(std::string_view text) {
  if (!px::split_url(text)) return false;
  // A URL holds no control characters (a parser would strip or refuse them).
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // For "a=1&b" the pieces are [0,3) and [4,5), giving ("a", "1") and ("b", ""); start then
  // becomes 6 and passes the size 5. With a trailing "&" start equals the size once more, which
  // yields an empty piece that is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        // Split before decoding, so an escaped "%26" or "%3D" inside a value does not act as a
        // separator.
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::optional<DeepLinkImport> deep_link_import(std::string_view link) {
  if (!is_absolute_url(link)) return std::nullopt;
  const px::UrlParts parts = *px::split_url(link);
  if (!has_own_scheme(parts)) return std::nullopt;
  auto pairs = parse_form_query(parts.query.value_or(std::string_view{}));
  auto url =
      std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "url"; });
  // Only a missing url parameter refuses the link; an empty one still makes an import. When a name
  // is repeated, find_if takes the first.
  if (url == pairs.end()) return std::nullopt;
  DeepLinkImport import{std::nullopt, url->second};
  auto name =
      std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "name"; });
  if (name != pairs.end()) import.name = name->second;
  return import;
}

nlohmann::ordered_json to_json(const DeepLinkImport& import) {
  nlohmann::ordered_json out;
  // A missing name is written as null, so the key is present in either case.
  out["name"] = import.name ? nlohmann::ordered_json(*import.name) : nlohmann::ordered_json();
  out["url"] = import.url;
  return out;
}

void handle_deep_link(const nlohmann::json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    // The type test has to come first, since get_ref throws on an item that is not a string. One
    // bad item returns before anything is logged or emitted.
    if (!item.is_string() || !is_absolute_url(item.get_ref<const std::string&>())) return;
    links.push_back(item.get<std::string>());
  }
  for (const auto& link : links) {
    // Subscription addresses carry their token in the query.
    std::string shown = px::http::mask_url_query(link);
    PX_INFO(kDeepLinkLog, "Received deep link: {}", shown);
    // Links of other schemes are logged but not imported; skipping them here keeps the warning
    // below for the program's own links.
    if (!has_own_scheme(*px::split_url(link))) continue;
    auto import = deep_link_import(link);
    if (!import) {
      PX_WARN(kDeepLinkLog, "Deep link missing 'url' parameter: {}", shown);
      continue;
    }
    // The imported address is a URL with a query of its own, so it is masked separately from the
    // link that carried it.
    PX_INFO(kDeepLinkLog, "Deep link import: url={}, name={}",
            px::http::mask_url_query(import->url), debug_optional(import->name));
    // Without an application handle the import is only logged and is not kept for later.
    if (app::app_handle()) app::emit_event(events::kDeepLinkImport, to_json(*import));
  }
}

std::vector<std::string> links_among(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (arg.starts_with("-") || !is_absolute_url(arg)) continue;
    // A link of another scheme has "//" after its scheme, so that a file
    // name with a colon is not taken for one; the program's own scheme
    // needs none ("pexoraapp:import?url=...").
    const px::UrlParts parts = *px::split_url(arg);
    if (parts.authority || has_own_scheme(parts)) links.push_back(arg);
  }
  return links;
}

}  // namespace pexora::shell
