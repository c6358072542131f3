// Whether a newer desktop release is published: the front end passes the
// published versions in, and the comparison is numeric per component.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/command.h"

namespace pexora::commands::diagnostics {

// The published version per platform; only windows is read.
struct BranticVersion {
  std::optional<std::string> windows;
  std::optional<std::string> macos;
  std::optional<std::string> android;
  std::optional<std::string> ios;
};

// An object whose members are texts or null (others ignored), or a list of
// exactly four such values in member order.
std::expected<BranticVersion, std::string> brantic_version_from_json(const app::Json& v);

// Blanks trimmed, one leading "v" dropped, cut at the first "+" or "-",
// split at ".", each piece's leading digits (0 without any, or past 64 bits).
std::vector<std::uint64_t> parse_version(std::string_view text);
// Component by component, a missing one counting as 0.
std::strong_ordering compare_versions(const std::vector<std::uint64_t>& a,
                                      const std::vector<std::uint64_t>& b);

// {"hasUpdate","remoteVersion"}.
app::Json check_app_update(std::string local_version, BranticVersion versions);

}  // namespace pexora::commands::diagnostics

namespace pexora::app {
template <>
struct RecordReader<commands::diagnostics::BranticVersion> {
  static constexpr std::string_view name = "BranticVersion";
  static constexpr bool accepts_list = true;
  static std::expected<commands::diagnostics::BranticVersion, std::string> read(const Json& v) {
    return commands::diagnostics::brantic_version_from_json(v);
  }
};
}  // namespace pexora::app
