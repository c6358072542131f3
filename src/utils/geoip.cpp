/*
 * Finds the country code of an IP address in a MaxMind-format database. load() picks the first
 * candidate file that exists, reads it whole, opens it from memory and swaps it into db_ under the
 * mutex. country_of() loads on first use, takes its own shared reference to the database, decodes
 * the record it finds into a JSON value and reads the code by the rules for that database type.
 * Because of that reference a reload may replace the database while a lookup is running. The free
 * functions at the end work on one process-wide instance.
 */
#include "utils/geoip.h"

// The socket address types come with maxminddb.h, whose lookup takes them.
#include <maxminddb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "platform/ip_address.h"
#include "platform/known_folders.h"
#include "platform/memory_file.h"
#include "px/utils/text.h"
#include "px/utils/app_error.h"
#include "px/utils/atomic_file.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/runtime.h"
#include "app/app_folders.h"
#include "core/geodata.h"

namespace pexora::utils {
namespace {

constexpr std::string_view kGeoipLog = "pexora_lib::utils::geoip";
// The start-up load reports under the program's own target.
constexpr std::string_view kProgramLog = "pexora_lib";

namespace fs = std::filesystem;
using Value = nlohmann::json;

// The program's own data folder is asked for only once the paths are set up. Before that, or if it
// cannot be had, the folder named after the program under the roaming folder is used; without that
// one either, there is no data folder.
std::optional<fs::path> data_directory() {
  if (px::paths_initialized()) {
    if (auto dir = px::app_data_dir()) return *dir;
  }
  auto roaming = platform::system_known_folders().get(platform::KnownFolder::RoamingAppData);
  if (!roaming) return std::nullopt;
  return *roaming / std::string(app::kDisplayName);
}

// The length is counted in bytes after trimming: " us " gives "US", while "USA" gives nothing.
std::optional<std::string> two_byte_code(std::string_view text) {
  const std::string_view trimmed = px::trim_unicode(text);
  if (trimmed.size() != 2) return std::nullopt;
  return px::unicode_upper(trimmed);
}

// The record as a generic value. Bytes and integers past 64 bits, which no
// country rule reads, become null.
Value to_value(MMDB_entry_data_list_s*& node, int depth) {
  // The library delivers a record as a flat list in which a map or an array is followed by its
  // contents. node is therefore a reference: each call consumes one value with everything nested
  // in it and leaves node at the next sibling. A list that ends too early throws, and so does
  // nesting deeper than 64, which also bounds the recursion.
  if (node == nullptr || depth > 64) throw std::runtime_error("malformed record");
  const MMDB_entry_data_s data = node->entry_data;
  node = node->next;
  switch (data.type) {
    case MMDB_DATA_TYPE_UTF8_STRING:
      // The text is not null-terminated, so the size has to be passed along.
      return std::string(data.utf8_string, data.data_size);
    case MMDB_DATA_TYPE_DOUBLE:
      return data.double_value;
    case MMDB_DATA_TYPE_FLOAT:
      return static_cast<double>(data.float_value);
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return data.uint64;
    case MMDB_DATA_TYPE_INT32:
      return data.int32;
    case MMDB_DATA_TYPE_BOOLEAN:
      return data.boolean;
    case MMDB_DATA_TYPE_ARRAY: {
      Value list = Value::array();
      // For an array data_size is the number of elements, for a map the number of key and value
      // pairs, not a size in bytes.
      for (std::uint32_t i = 0; i < data.data_size; ++i) list.push_back(to_value(node, depth + 1));
      return list;
    }
    case MMDB_DATA_TYPE_MAP: {
      Value map = Value::object();
      for (std::uint32_t i = 0; i < data.data_size; ++i) {
        // The key is read here and the value by the recursive call. The map {"iso_code": "DE"} has
        // data_size 1 and takes three nodes: the map, the key and the text.
        if (node == nullptr || node->entry_data.type != MMDB_DATA_TYPE_UTF8_STRING) {
          throw std::runtime_error("malformed map key");
        }
        std::string key(node->entry_data.utf8_string, node->entry_data.data_size);
        node = node->next;
        Value item = to_value(node, depth + 1);
        if (!map.contains(key)) map[key] = std::move(item);  // the first of a repeated key
      }
      return map;
    }
    default:
      return nullptr;
  }
}

std::optional<Value> decode_record(MMDB_entry_s entry) {
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&entry, &list) != MMDB_SUCCESS) {
    // The list is released on this path too, as a failed call may have built part of it.
    MMDB_free_entry_data_list(list);
    return std::nullopt;
  }
  std::optional<Value> value;
  try {
    // A separate cursor, because to_value() moves it forward while the list must be freed from its
    // head. Exceptions are caught here so that the free below is reached.
    MMDB_entry_data_list_s* node = list;
    value = to_value(node, 0);
  } catch (const std::exception&) {
    value.reset();
  }
  MMDB_free_entry_data_list(list);
  return value;
}

// Searches depth first and returns the first code found: a text is tried as it is, an array item
// by item, an object only under three keys. {"country": {"code": "jp"}} gives "JP". The recursion
// is bounded by the depth limit of to_value().
std::optional<std::string> search_code(const Value& v) {
  if (v.is_string()) return two_byte_code(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const Value& item : v) {
      if (auto code = search_code(item)) return code;
    }
    // Two letters given as their character codes.
    if (v.size() == 2) {
      // Reached only when neither item held a code by itself. [100, 101] are the letters d and e
      // and give "DE"; a single item that is not an ASCII letter rejects the pair.
      std::string letters;
      for (const Value& item : v) {
        if (!item.is_number_integer()) return std::nullopt;
        std::int64_t n = 0;
        if (item.is_number_unsigned()) {
          // Compared while still unsigned, since a value of 2^63 or more does not fit the signed
          // type used below.
          if (item.get<std::uint64_t>() >= 256) return std::nullopt;
          n = static_cast<std::int64_t>(item.get<std::uint64_t>());
        } else {
          n = item.get<std::int64_t>();
        }
        if (n < 0 || n >= 256) return std::nullopt;
        const char c = static_cast<char>(n);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
        // ASCII lower-case letters lie 32 above their capitals: 100 becomes 68, "D".
        letters.push_back(c >= 'a' ? static_cast<char>(c - 32) : c);
      }
      return letters;
    }
    return std::nullopt;
  }
  if (v.is_object()) {
    for (const char* key : {"country", "country_code", "code"}) {
      if (auto it = v.find(key); it != v.end()) {
        // A key that is present but leads to no code does not end the search; the next key is
        // tried.
        if (auto code = search_code(*it)) return code;
      }
    }
  }
  return std::nullopt;
}

// For the database types whose record is the country itself and not a GeoIP2 structure.
// ["Germany", "de"] gives "DE", because the first text is not two bytes long. An empty array
// passes the test for texts but yields nothing here or in the search.
std::optional<std::string> code_from_country_record(const Value& record) {
  // A list of texts, then one text, then a search of whatever it is.
  if (record.is_array() &&
      std::all_of(record.begin(), record.end(), [](const Value& v) { return v.is_string(); })) {
    for (const Value& item : record) {
      if (auto code = two_byte_code(item.get_ref<const std::string&>())) return code;
    }
  }
  if (record.is_string()) {
    if (auto code = two_byte_code(record.get_ref<const std::string&>())) return code;
  }
  return search_code(record);
}

std::optional<std::string> code_from_geoip2_record(const Value& record) {
  // Only the shape of country.iso_code matters; any other key is ignored.
  if (!record.is_object()) return std::nullopt;
  const auto country = record.find("country");
  if (country == record.end()) return std::nullopt;
  if (!country->is_object()) return std::nullopt;
  const auto iso = country->find("iso_code");
  if (iso == country->end() || !iso->is_string()) return std::nullopt;
  // Unlike the other record shape, the text is neither trimmed nor checked for length: it is only
  // put in upper case, so "de" gives "DE".
  return px::unicode_upper(iso->get_ref<const std::string&>());
}

std::optional<sockaddr_storage> parse_address(std::string_view ip) {
  const auto parsed = platform::parse_ip_address(ip);
  if (!parsed) return std::nullopt;
  // sockaddr_storage is large and aligned enough for both families. Zeroing it leaves the port and
  // the IPv6 scope at 0. The address bytes are copied unchanged, so they must already be in
  // network order.
  sockaddr_storage storage{};
  if (parsed->family == platform::AddressFamily::IPv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, parsed->bytes.data(), sizeof v4->sin_addr);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, parsed->bytes.data(), sizeof v6->sin6_addr);
  }
  return storage;
}

// The 44 names the front end shows, in their fixed order.
struct CountryName {
  std::string_view code;
  std::string_view name;
};
// The codes must be in upper case, since country_name_zh() compares them with an upper-cased
// input. The array size has to follow the rows: with one row too few the last entry would be
// empty.
constexpr std::array<CountryName, 44> kCountryNames = {{
    {"CN", "中国"},     {"HK", "香港"},       {"TW", "台湾"},     {"MO", "澳门"},
    {"US", "美国"},     {"JP", "日本"},       {"KR", "韩国"},     {"SG", "新加坡"},
    {"GB", "英国"},     {"DE", "德国"},       {"FR", "法国"},     {"NL", "荷兰"},
    {"RU", "俄罗斯"},   {"CA", "加拿大"},     {"AU", "澳大利亚"}, {"IN", "印度"},
    {"BR", "巴西"},     {"IT", "意大利"},     {"ES", "西班牙"},   {"CH", "瑞士"},
    {"SE", "瑞典"},     {"NO", "挪威"},       {"FI", "芬兰"},     {"DK", "丹麦"},
    {"PL", "波兰"},     {"AT", "奥地利"},     {"BE", "比利时"},   {"IE", "爱尔兰"},
    {"PT", "葡萄牙"},   {"CZ", "捷克"},       {"GR", "希腊"},     {"TR", "土耳其"},
    {"UA", "乌克兰"},   {"PH", "菲律宾"},     {"TH", "泰国"},     {"VN", "越南"},
    {"MY", "马来西亚"}, {"ID", "印度尼西亚"}, {"NZ", "新西兰"},   {"ZA", "南非"},
    {"AE", "阿联酋"},   {"IL", "以色列"},     {"MX", "墨西哥"},   {"AR", "阿根廷"},
}};

}  // namespace

// One open database. libmaxminddb maps a file; it is given a sealed
// in-memory copy, so the database never changes or vanishes under a lookup
// whatever happens to the file on disk.
class GeoIp::Database {
 public:
  Database() = default;
  ~Database() {
    if (open_) MMDB_close(&mmdb_);
  }
  // A copy would share the mapping, and both destructors would close it.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  static std::expected<std::unique_ptr<Database>, std::string> open(const std::string& bytes);

  const MMDB_s* mmdb() const noexcept { return &mmdb_; }
  const std::string& type() const noexcept { return type_; }

 private:
  MMDB_s mmdb_{};
  // Set only after MMDB_open() has succeeded, so that the destructor does not close a database
  // that was never opened.
  bool open_ = false;
  std::string type_;
};

std::expected<std::unique_ptr<GeoIp::Database>, std::string> GeoIp::Database::open(
    const std::string& bytes) {
  // libmaxminddb opens only by path (1.7 has no buffer interface): it maps
  // the bytes from a file held in memory.
  auto file = platform::make_memory_file("geoip", bytes);
  if (!file) return std::unexpected(file.error());
  auto db = std::make_unique<Database>();
  const std::string path = (*file)->path().string();
  // The memory file is a local and goes away on return; the mapping made here stays valid without
  // it until MMDB_close().
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb_);
  if (status != MMDB_SUCCESS) return std::unexpected(std::string(MMDB_strerror(status)));
  db->open_ = true;
  if (db->mmdb_.metadata.database_type != nullptr) db->type_ = db->mmdb_.metadata.database_type;
  return db;
}

std::optional<fs::path> bundled_geoip_resource() {
  return core::bundled_resource_path(kGeoIpDatabaseFile);
}

GeoIp::GeoIp(ResourceLocator resource) : resource_(std::move(resource)) {}

GeoIp::~GeoIp() = default;

std::shared_ptr<const GeoIp::Database> GeoIp::current() const {
  // The lock covers only the copying of the pointer. The caller's reference then keeps the
  // database open even if load() replaces it.
  std::lock_guard lock(mutex_);
  return db_;
}

// The order is the order of preference, as load() takes the first path that exists. The shipped
// resource comes first, but only in an installed layout and if a locator was given. Paths are
// listed whether or not a file is there.
std::vector<fs::path> GeoIp::candidates() const {
  std::vector<fs::path> out;
  if (app::folder_layout() == app::FolderLayout::Installed && resource_) {
    if (auto resource = resource_()) out.push_back(std::move(*resource));
  }
  if (auto data = data_directory()) {
    out.push_back(*data / std::string(px::kCoreDirName) / std::string(kGeoIpDatabaseFile));
    // Where the start preparation copies the shipped file.
    out.push_back(*data / std::string(kGeoIpDatabaseFile));
    out.push_back(*data / std::string(kGeoIpAppDatabaseFile));
  }
  return out;
}

// Returns true once a database is in place, false if no candidate exists, and an error if the
// chosen file cannot be read or opened. After an error the later candidates are not tried. Without
// success db_ keeps what it had, so an earlier database stays in use.
std::expected<bool, std::string> GeoIp::load() {
  std::optional<fs::path> chosen;
  for (fs::path& candidate : candidates()) {
    if (px::path_exists(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (!chosen) return false;
  if (!px::path_exists(*chosen)) {
    PX_DEBUG(kGeoipLog, "[GeoIP] Database not found at {}", chosen->string());
    return false;
  }

  // A placeholder, as there is no result yet; the read or the catch below replaces it. The catch
  // turns an exception from the blocking call into the same kind of error as a failed read.
  std::expected<std::string, px::AppError> bytes = std::unexpected(px::AppError::e3003(""));
  try {
    bytes = px::run_blocking([path = *chosen]() -> std::expected<std::string, px::AppError> {
      auto read = px::read_file(path, kMaxGeoIpDatabaseBytes);
      if (!read) return std::unexpected(px::app_error_from_io(read.error()));
      return std::move(*read);
    });
  } catch (const std::exception& e) {
    bytes = std::unexpected(px::AppError::e3003(e.what()));
  }
  if (!bytes) {
    return std::unexpected(
        fmt::format("Failed to read GeoIP database: {}", bytes.error().reason()));
  }

  auto db = Database::open(*bytes);
  if (!db) return std::unexpected(fmt::format("Failed to open GeoIP database: {}", db.error()));
  PX_INFO(kGeoipLog, "[GeoIP] Loaded database from {}, type: {}", chosen->string(), (*db)->type());

  std::shared_ptr<const Database> fresh = std::move(*db);
  std::shared_ptr<const Database> old;
  {
    // Only the swap happens under the lock; reading and opening were done before, so lookups do
    // not wait for them.
    std::lock_guard lock(mutex_);
    old = std::exchange(db_, std::move(fresh));
  }
  return true;  // the old database is closed here, outside the lock
}

// Reports the outcome only in the log. A failure here is not final, because country_of() tries to
// load again while there is no database.
void GeoIp::init() {
  const auto loaded = load();
  if (!loaded) {
    PX_ERROR(kProgramLog, "Failed to initialize GeoIP database: {}", loaded.error());
  } else if (*loaded) {
    PX_INFO(kProgramLog, "GeoIP database initialized");
  } else {
    PX_ERROR(kProgramLog, "GeoIP database missing");
  }
}

std::optional<std::string> GeoIp::country_of(std::string_view ip) {
  // Parsed first, so that text which is not an address never causes a load.
  const auto address = parse_address(ip);
  if (!address) return std::nullopt;

  // A failed load is not remembered: each later lookup tries again, so a file that appears
  // afterwards is picked up without a restart.
  if (current() == nullptr) {
    PX_INFO(kGeoipLog, "[GeoIP] Lazy loading database for IP lookup");
    const auto loaded = load();
    if (!loaded) {
      PX_ERROR(kGeoipLog, "[GeoIP] Failed to load database: {}", loaded.error());
      return std::nullopt;
    }
    if (!*loaded) {
      PX_WARN(kGeoipLog, "[GeoIP] Database not found during lazy load");
      return std::nullopt;
    }
    PX_INFO(kGeoipLog, "[GeoIP] Database loaded successfully");
  }

  // Held to the end of the function, because result.entry refers into this database and its type
  // must belong to the same one, even if a reload swaps db_ meanwhile.
  const std::shared_ptr<const Database> db = current();
  if (!db) return std::nullopt;
  int mmdb_error = MMDB_SUCCESS;
  const MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(db->mmdb(), reinterpret_cast<const sockaddr*>(&*address), &mmdb_error);
  // An address the database does not cover is no error for the library; it only leaves found_entry
  // false.
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  const auto record = decode_record(result.entry);
  if (!record) return std::nullopt;
  // The type stored in the file decides how the record is read; any type but these two is treated
  // as GeoIP2.
  if (db->type() == kMetaGeoIpType || db->type() == kSingGeoIpType) {
    return code_from_country_record(*record);
  }
  return code_from_geoip2_record(*record);
}

// A code without a row comes back in upper case instead of a name: "de" gives "德国", "xx" gives
// "XX".
std::string country_name_zh(std::string_view code) {
  std::string upper = px::unicode_upper(code);
  if (upper.size() == 2) {
    for (const CountryName& row : kCountryNames) {
      if (row.code == upper) return std::string(row.name);
    }
  }
  return upper;
}

GeoIp& geoip() {
  // Initialising a function-local static is thread-safe, so simultaneous first calls share one
  // instance. As it is never destroyed, it can still be used while other statics are torn down at
  // exit.
  static GeoIp* const instance = new GeoIp();  // never freed
  return *instance;
}

std::vector<fs::path> geoip_database_candidates() {
  return geoip().candidates();
}

std::expected<bool, std::string> load_geoip_database() {
  return geoip().load();
}

void init_geoip() {
  geoip().init();
}

std::optional<std::string> geoip_country_of(std::string_view ip) {
  return geoip().country_of(ip);
}

}  // namespace pexora::utils
