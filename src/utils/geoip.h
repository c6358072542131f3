// The local GeoIP database (MaxMind DB format): found among the application's
// resources or in the data directory, loaded at start-up or on the first
// lookup, held (one holder for the program), and asked for an address's
// two-letter country code. Also the fixed table of Chinese country names.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// Where the application's resources hold the shipped database.
std::optional<std::filesystem::path> bundled_geoip_resource();

// One database holder. The shipped resource is asked for only in the
// installed layout; a test hands in its own place (or none).
class GeoIp {
 public:
  using ResourceLocator = std::function<std::optional<std::filesystem::path>()>;

  explicit GeoIp(ResourceLocator resource = bundled_geoip_resource);
  ~GeoIp();
  GeoIp(const GeoIp&) = delete;
  GeoIp& operator=(const GeoIp&) = delete;

  // The files to try, in order: the shipped resource (only once the
  // application handle is stored), then the data directory's candidates.
  std::vector<std::filesystem::path> candidates() const;

  // Loads the first candidate that exists, replacing what was held.
  // true: loaded; false: no file; otherwise the failure text.
  std::expected<bool, std::string> load();

  // The start-up task: one load, its outcome logged.
  void init();

  // The upper-case two-letter country code of an address (IPv4 dotted
  // decimal or IPv6 text); loads the database first while none is held.
  std::optional<std::string> country_of(std::string_view ip);

 private:
  class Database;
  std::shared_ptr<const Database> current() const;

  ResourceLocator resource_;
  // Held only to copy or replace the pointer: a lookup runs on its own copy,
  // so a reload never waits behind lookups and a replaced database stays
  // open until its last lookup ends.
  mutable std::mutex mutex_;
  std::shared_ptr<const Database> db_;
};

// The program's holder, and its operations.
GeoIp& geoip();
std::vector<std::filesystem::path> geoip_database_candidates();
std::expected<bool, std::string> load_geoip_database();
void init_geoip();
std::optional<std::string> geoip_country_of(std::string_view ip);

// The Chinese name of a code, or the code upper-cased when the table has none.
std::string country_name_zh(std::string_view code);

}  // namespace pexora::utils
