// The local GeoIP database (MaxMind DB format): found among the application's
// resources or in the data directory, loaded at start-up or on the first
// lookup, held once for the process, and asked for an address's two-letter
// country code. Also the fixed table of Chinese country names.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::utils {

inline constexpr std::string_view kGeoIpDatabaseFile = "geoip.metadb";
inline constexpr std::string_view kGeoIpAppDatabaseFile = "geoip_app.metadb";
// Database types whose records are country codes rather than GeoIP2 records.
inline constexpr std::string_view kMetaGeoIpType = "Meta-geoip0";
inline constexpr std::string_view kSingGeoIpType = "sing-geoip";
// A country database is a few MiB; a file past this is not one.
inline constexpr std::size_t kMaxGeoIpDatabaseBytes = 256u << 20;

// The files to try, in order: the shipped resource (only once the application
// handle is stored), then the data directory's candidates.
std::vector<std::filesystem::path> geoip_database_candidates();

// Loads the first candidate that exists into the holder, replacing what it
// held. true: loaded; false: no file; otherwise the failure text.
std::expected<bool, std::string> load_geoip_database();

// The start-up task: one load, its outcome logged.
void init_geoip();

// The upper-case two-letter country code of an address (IPv4 dotted decimal
// or IPv6 text); loads the database first while none is held.
std::optional<std::string> geoip_country_of(std::string_view ip);

// The Chinese name of a code, or the code upper-cased when the table has none.
std::string country_name_zh(std::string_view code);

// Tests: where the shipped resource is looked for (an empty function restores
// the installed layout), and an empty holder again.
void set_geoip_resource_locator_for_testing(
    std::function<std::optional<std::filesystem::path>()> locator);
void reset_geoip_database_for_testing();

}  // namespace pexora::utils
