// The encrypted application-state file: the signed-in user's credentials, a
// state record and the metadata entries of the API layer, kept together in
// one small file as "QAPP" + Base64 of the record's compact JSON, XOR-scrambled
// with a 32-byte key.
//
// One process-wide store holds the record. The file is read once, by the first
// operation that needs it (a failed read is retried by the next one); from
// then on the in-memory record is authoritative and every change replaces the
// whole file. Writers (credentials, metadata) run one at a time, each loading
// the file first when it has not been loaded, so no write can put an unloaded
// record over a file that holds data.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#include "px/utils/app_error.h"
#include "state/credentials.h"

namespace pexora::state {

using AppDataKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kAppDataMagic = "QAPP";
// Files above this size are refused rather than read into memory.
inline constexpr std::size_t kAppDataMaxBytes = std::size_t{16} << 20;
// The directory used while the application handle is not set.
inline constexpr std::string_view kFallbackAppDirName = "com.core.pexora";

// A UTC instant with nanoseconds, within the years 0000 to 9999.
struct UtcDateTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // below one second

  static UtcDateTime now();
  auto operator<=>(const UtcDateTime&) const = default;
};

// RFC 3339 in UTC ending in "Z", with no fraction when it is zero, else the
// shortest of 3, 6 or 9 digits that shows it exactly.
std::string format_utc(const UtcDateTime& time);
// Any RFC 3339 date and time with any offset, converted to UTC.
std::optional<UtcDateTime> parse_rfc3339(std::string_view text);

// The kind of a recorded change to the system; only Custom carries a text.
struct ModificationType {
  enum class Kind { SystemProxy, RoutingTable, TunInterface, DnsSettings, FirewallRules, Custom };
  Kind kind = Kind::SystemProxy;
  std::string custom;

  bool operator==(const ModificationType&) const = default;
};

struct ModificationRecord {
  ModificationType modification_type;
  UtcDateTime timestamp;
  std::optional<std::string> original_value;
  std::string modified_value;
  std::optional<std::string> description;
  bool restored = false;
  std::optional<UtcDateTime> restored_at;

  bool operator==(const ModificationRecord&) const = default;
};

struct StateFileContent {
  std::uint32_t version = 1;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  std::optional<std::uint32_t> pid;
  bool clean_shutdown = false;
  std::vector<ModificationRecord> modifications;
  std::map<std::string, std::string, std::less<>> metadata;

  bool operator==(const StateFileContent&) const = default;
};

// The whole content of the file.
struct EncryptedAppData {
  std::uint32_t version = 1;
  std::optional<state::AuthCredentials> credentials;
  StateFileContent state;

  bool operator==(const EncryptedAppData&) const = default;
};

// A new record: versions 1, no credentials, created and updated now, the
// current process id, nothing recorded.
EncryptedAppData new_app_data();

// The JSON form, members in declaration order, absent optionals as null.
nlohmann::ordered_json app_data_to_json(const EncryptedAppData& data);
// The record from its JSON text, read strictly: members in any order,
// unknown ones ignored, optionals missing or null. The error names the
// fault with its line and column (a value's own, a missing member's at its
// record) and the dotted key it concerns.
std::expected<EncryptedAppData, std::string> app_data_from_json_text(std::string_view json);

// The scrambling key. The built-in key is the default; the setup replaces it
// from the operator configuration before any command runs.
AppDataKey builtin_app_data_key();
void set_app_data_key(const AppDataKey& key);
AppDataKey app_data_key();

// "QAPP" and the Base64 of the JSON bytes XOR-ed with app_data_key().
std::string scramble_app_data(std::string_view json);
// The file's bytes to the record: the UTF-8, magic, Base64 and JSON checks
// with the program's error for each.
std::expected<EncryptedAppData, px::AppError> parse_app_data_file(std::string_view bytes);

// The file below the roaming folder and the bundle identifier when the
// application handle is set and the folder is known, else below the local
// folder (or ".") and kFallbackAppDirName.
std::filesystem::path app_data_file_path();
std::filesystem::path app_data_file_path_in(const platform::KnownFolders& folders,
                                            bool have_app_handle);

struct AppDataStoreReset;

class AppDataStore {
 public:
  AppDataStore();

  // Reads the file unless a load has succeeded. Concurrent first callers
  // share one load and its result; a later call retries a failed one.
  std::expected<void, px::AppError> ensure_loaded();
  // Writes the record as it stands (loading the file first when no load has
  // succeeded, so that defaults never replace a stored file).
  std::expected<void, px::AppError> save();
  // Loads first when needed, applies change under the write lock, then
  // saves. A failed load changes nothing; after a failed save the change
  // stays in memory and the next save writes it.
  std::expected<void, px::AppError> update(const std::function<void(EncryptedAppData&)>& change);
  // The same, but saves only when change returns true (it changed something).
  std::expected<void, px::AppError> update_if(const std::function<bool(EncryptedAppData&)>& change);

  // Runs fn on the record under the read lock; fn copies what it needs.
  template <typename Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(content_mutex_);
    return std::forward<Fn>(fn)(static_cast<const EncryptedAppData&>(content_));
  }

  bool loaded() const;

 private:
  // Makes a new run's store of the process's one for the tests
  // (tests/support/app_data_reset.h).
  friend struct AppDataStoreReset;

  std::expected<void, px::AppError> ensure_loaded_locked(std::uint64_t attempts_seen);
  std::expected<void, px::AppError> load_locked();
  std::expected<void, px::AppError> save_locked();

  // Held by the load and by every writer from its load to its save.
  std::mutex writer_mutex_;
  mutable std::shared_mutex content_mutex_;
  EncryptedAppData content_;
  // Changed only under writer_mutex_; read without it on the fast path.
  std::atomic<bool> loaded_{false};
  std::atomic<std::uint64_t> failed_loads_{0};
  std::optional<px::AppError> last_load_error_;  // under writer_mutex_
};

// The process's store, created on first use and never freed.
AppDataStore& app_data_store();
std::expected<void, px::AppError> ensure_app_data_loaded(AppDataStore& store);
std::expected<void, px::AppError> save_encrypted_app_data(AppDataStore& store);

// The stored credentials, or none (also when the file cannot be loaded).
std::optional<state::AuthCredentials> load_credentials();
std::expected<void, px::AppError> set_credentials(const state::AuthCredentials& credentials);
std::expected<void, px::AppError> clear_credentials();

// The system proxy this program pointed at its core and has not cleared
// since, kept across runs so that a run after a crash can clear it: the
// modified_value of the unrestored system_proxy entry of the modifications.
// None when there is no such entry; an error when the file cannot be loaded.
std::expected<std::optional<std::string>, px::AppError> recorded_system_proxy();
// Replaces that entry with one naming address ("127.0.0.1:7890"); writes
// nothing when it names that address already.
std::expected<void, px::AppError> record_system_proxy(const std::string& address);
// Removes it; writes nothing when there is none.
std::expected<void, px::AppError> remove_system_proxy_record();

}  // namespace pexora::state
