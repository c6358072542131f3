// Links of the program's own scheme and the command lines they come on. The
// first byte picks what the rest is:
//   0  one link: an import it asks for reads back as itself from the link a
//      page builds for it, and a query's pairs read back as themselves from
//      the query built of them;
//   1  a command line, arguments separated by NUL bytes: the links found
//      are arguments, in order, each an absolute URL; they then go to the
//      deep-link handler as the shell hands them over;
//   2  the handler's JSON payload as it arrives from a second start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "core/api/proxies.h"
#include "fuzz_input.h"
#include "shell/gtk/deep_link.h"

namespace shell = pexora::shell;
using pexora::core::api::percent_encode;

namespace {

void one_link(std::string_view text) {
  if (auto import = shell::deep_link_import(text)) {
    if (!shell::is_absolute_url(text)) std::abort();
    std::string built =
        std::string(pexora::app::kDeepLinkScheme) + "://import?url=" + percent_encode(import->url);
    if (import->name) built += "&name=" + percent_encode(*import->name);
    auto again = shell::deep_link_import(built);
    if (!again || !(*again == *import)) std::abort();
  }

  const auto pairs = shell::parse_form_query(text);
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += percent_encode(name) + "=" + percent_encode(value);
  }
  if (shell::parse_form_query(query) != pairs) std::abort();
}

void command_line(std::string_view text) {
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string> links = shell::links_among(args);
  std::size_t next = 0;
  for (const std::string& found : links) {
    while (next < args.size() && args[next] != found) ++next;
    if (next == args.size() || !shell::is_absolute_url(found)) std::abort();
    ++next;
  }
  shell::handle_deep_link(nlohmann::json(links));
}

void payload(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) shell::handle_deep_link(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::feed_one_reader(data, size, one_link, command_line, payload);
}
