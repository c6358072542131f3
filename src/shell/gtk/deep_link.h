// Links of the program's own scheme that reach the running program (on the
// command line of the first or of a second start) become "deep-link-import"
// requests for the front end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexora::shell {

struct DeepLinkImport {
  std::optional<std::string> name;
  std::string url;
  bool operator==(const DeepLinkImport&) const = default;
};

// application/x-www-form-urlencoded pairs of a query: "&"-separated, empty
// pieces skipped, split at the first "=", "+" as a blank, percent escapes
// decoded in name and value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// The import a link asks for; none for another scheme or a link without a
// url parameter.
std::optional<DeepLinkImport> deep_link_import(std::string_view link);

// {"name": name or null, "url": url}
nlohmann::ordered_json to_json(const DeepLinkImport& import);

// Whether the text is an absolute URL (a scheme and a colon).
bool is_absolute_url(std::string_view text);

// The handler of the shell's deep-link facility: payload is a JSON array of
// link texts; logs each link (query values masked) and emits one
// "deep-link-import" per import through the application handle. A payload
// that is not an array of URLs is ignored as a whole.
void handle_deep_link(const nlohmann::json& payload);

// The arguments of a start that are links: absolute URLs with an authority,
// and any URL of the program's scheme.
std::vector<std::string> links_among(const std::vector<std::string>& args);

}  // namespace pexora::shell
