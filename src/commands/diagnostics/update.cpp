/*
 * Reads a record of per-platform version texts from JSON and tells whether its Windows entry is
 * newer than the local version. Versions become lists of numbers that are compared part by part,
 * so the order is numeric, not alphabetical. Nothing is stored or fetched here.
 */
#include "commands/diagnostics/update.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "px/utils/text.h"
#include "px/utils/value_errors.h"

namespace pexora::commands::diagnostics {
namespace {

// The order is shared with member() and with the array form below; change all of them together.
constexpr std::array<std::string_view, 4> kMembers = {"windows", "macos", "android", "ios"};

std::expected<std::optional<std::string>, std::string> optional_text(const app::Json& v) {
  // Null is a valid absent value, kept apart from the error given for a wrong type.
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(px::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

std::optional<std::string>& member(BranticVersion& out, std::size_t i) {
  switch (i) {
    case 0:
      return out.windows;
    case 1:
      return out.macos;
    case 2:
      return out.android;
    default:
      return out.ios;
  }
}

}  // namespace

std::expected<BranticVersion, std::string> brantic_version_from_json(const app::Json& v) {
  BranticVersion out;
  if (v.is_array()) {
    // The array form is positional, so it needs exactly four entries, with null for a missing one.
    // The object form may leave keys out.
    if (v.size() != kMembers.size()) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct BranticVersion with 4 elements", v.size()));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto text = optional_text(v[i]);
      if (!text) return std::unexpected(text.error());
      member(out, i) = std::move(*text);
    }
    return out;
  }
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const auto it = v.find(kMembers[i]);
    if (it == v.end()) continue;
    auto text = optional_text(*it);
    if (!text) return std::unexpected(text.error());
    member(out, i) = std::move(*text);
  }
  return out;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  text = px::trim_unicode(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  // Cuts off suffixes first: "v1.4.0-beta.2" becomes "1.4.0", otherwise the 2 after "beta." would
  // count as a further part.
  text = text.substr(0, text.find_first_of("+-"));
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // Empty pieces are dropped, not counted as zero: "1..2" gives 1, 2.
    if (piece.empty()) continue;
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(piece.data(), piece.data() + digits, value);
    // Leading digits count, so "3rc1" gives 3. A piece with no leading digit, or too large for 64
    // bits, gives 0 and keeps its place.
    out.push_back(digits > 0 && parsed.ec == std::errc{} ? value : 0);
  }
  return out;
}

std::strong_ordering compare_versions(const std::vector<std::uint64_t>& a,
                                      const std::vector<std::uint64_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so 1.2 equals 1.2.0.
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

app::Json check_app_update(std::string local_version, BranticVersion versions) {
  app::Json out = app::Json::object();
  const std::string_view remote =
      versions.windows ? px::trim_unicode(*versions.windows) : std::string_view();
  // A missing, null or blank Windows entry means no update and a null remote version.
  if (remote.empty()) {
    out["hasUpdate"] = false;
    out["remoteVersion"] = nullptr;
    return out;
  }
  // Local "1.2.9" against "v1.10.0" is true, since 2 < 10 decides at the second part. The text
  // returned below is trimmed but keeps its "v".
  out["hasUpdate"] = compare_versions(parse_version(local_version), parse_version(remote)) < 0;
  out["remoteVersion"] = std::string(remote);
  return out;
}

}  // namespace pexora::commands::diagnostics
