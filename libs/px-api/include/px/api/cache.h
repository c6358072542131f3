// The process-wide response cache of panel answers: the JSON text of the last
// records of each kind, with the moment it was stored and a time to live per
// key. Reads answer fresh entries only or any entry with a staleness flag; a
// guard keeps background refreshes to one per key; an epoch, moved on by
// every clear and every invalidation, keeps a fetch that began before a clear
// (log-out, expired session) from writing the previous account's records
// back, and one that began before its key was invalidated (the records
// changed on the panel) from writing back what it read before the change.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "px/utils/app_error.h"

namespace px::api {

class CacheKey {
 public:
  enum class Kind : std::uint8_t {
    Plans,
    PaymentMethods,
    Notices,
    TrafficLog,
    UserInfo,
    InviteInfo,
    Orders,
    Custom,
  };

  static CacheKey plans() { return CacheKey(Kind::Plans); }
  static CacheKey payment_methods() { return CacheKey(Kind::PaymentMethods); }
  static CacheKey notices() { return CacheKey(Kind::Notices); }
  static CacheKey traffic_log() { return CacheKey(Kind::TrafficLog); }
  static CacheKey user_info() { return CacheKey(Kind::UserInfo); }
  static CacheKey invite_info() { return CacheKey(Kind::InviteInfo); }
  static CacheKey orders() { return CacheKey(Kind::Orders); }
  static CacheKey custom(std::string text) { return CacheKey(Kind::Custom, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& custom_text() const noexcept { return custom_; }

  // "plans", "payment_methods", ...; every custom key is "custom".
  std::string_view text() const noexcept;
  // 60 s for Plans, UserInfo, Orders and every custom key; 300 s otherwise.
  std::chrono::seconds ttl() const noexcept;
  // "Plans", ..., Custom("text") for log lines.
  std::string debug() const;

  bool operator==(const CacheKey&) const = default;

 private:
  explicit CacheKey(Kind kind, std::string custom = {}) : kind_(kind), custom_(std::move(custom)) {}
  Kind kind_;
  std::string custom_;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept;
};

// How records of type T are stored: compact JSON text and back. Each record
// header specialises it for the types it caches.
template <typename T>
struct CacheCodec;

template <typename T>
concept CacheRecords = requires(const T& records, std::string_view text) {
  { CacheCodec<T>::write(records) } -> std::same_as<std::expected<std::string, std::string>>;
  { CacheCodec<T>::read(text) } -> std::same_as<std::expected<T, std::string>>;
};

// Records from the panel, or the fetcher's error.
template <typename T>
using CacheFetch = std::function<std::expected<T, px::AppError>()>;

enum class RefreshOutcome : std::uint8_t {
  Refreshed,       // fetched, stored, announced
  AlreadyRunning,  // another refresh of the key holds the guard
  AlreadyFresh,    // a refresh that ended meanwhile stored fresh records
  FetchFailed,     // nothing stored; the stale entry stays
  Discarded,       // the cache was cleared while fetching; nothing stored
};

class ApiCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ApiCache(Clock clock = nullptr);
  ApiCache(const ApiCache&) = delete;
  ApiCache& operator=(const ApiCache&) = delete;

  // The one process-wide cache, created on first use and never freed.
  static ApiCache& instance();

  // ---- On stored text ----

  // The text of a fresh entry (age at most its ttl).
  std::optional<std::string> get_text(const CacheKey& key) const;
  // Any entry's text and whether it is stale.
  std::optional<std::pair<std::string, bool>> get_stale_text(const CacheKey& key) const;
  void set_text(const CacheKey& key, std::string json);
  // Stores unless the cache was cleared or the key invalidated since the
  // given epoch; false otherwise.
  bool set_text_if_epoch(const CacheKey& key, std::string json, std::uint64_t epoch);

  // ---- On records ----

  template <CacheRecords T>
  std::optional<T> get(const CacheKey& key) const;
  template <CacheRecords T>
  std::optional<std::pair<T, bool>> get_stale(const CacheKey& key) const;
  template <CacheRecords T>
  void set(const CacheKey& key, const T& records);
  template <CacheRecords T>
  bool set_if_epoch(const CacheKey& key, const T& records, std::uint64_t epoch);

  void invalidate(const CacheKey& key);
  void clear();
  // Moved on by every clear() and invalidate().
  std::uint64_t epoch() const;

  bool try_begin_refresh(const CacheKey& key);
  void end_refresh(const CacheKey& key);

  // Fetches and stores the result unless the cache was cleared meanwhile;
  // the fetch's result either way (a miss, the preload).
  template <CacheRecords T>
  std::expected<T, px::AppError> fetch_and_store(const CacheKey& key, const CacheFetch<T>& fetch);

  // One refresh of a stale key, in the calling thread: takes the guard, skips
  // when a refresh that ended meanwhile left the entry fresh, fetches, stores
  // unless the cache was cleared meanwhile, then calls on_refreshed with the
  // records (the "cache_updated" event) and releases the guard.
  template <CacheRecords T>
  RefreshOutcome refresh_stale_entry(
      const CacheKey& key, const CacheFetch<T>& fetch,
      const std::function<void(const CacheKey&, const T&)>& on_refreshed);

  // The same as a detached task on the process runtime (a thread of its own
  // without one). For the process-wide cache only: the task uses this object.
  template <CacheRecords T>
  void refresh_in_background(CacheKey key, CacheFetch<T> fetch,
                             std::function<void(const CacheKey&, const T&)> on_refreshed);

  // Number of entries, for tests and the clear line.
  std::size_t size() const;

 private:
  struct Entry {
    std::string json;
    std::chrono::steady_clock::time_point stored_at;
    std::chrono::nanoseconds ttl;
  };

  std::chrono::steady_clock::time_point now() const;
  // Without log lines: the typed reads log only what reads back.
  std::optional<std::string> fresh_text(const CacheKey& key) const;
  std::optional<std::pair<std::string, bool>> any_text(const CacheKey& key) const;
  void log_hit(const CacheKey& key) const;
  void log_stale_read(const CacheKey& key, bool stale) const;
  bool is_fresh_entry(const CacheKey& key) const;
  void log_deserialize_error(const CacheKey& key, const std::string& error) const;
  void log_serialize_error(const CacheKey& key, const std::string& error) const;
  static void spawn_detached(std::function<void()> task);

  // Two locks, never held together: each operation takes one of them.
  Clock clock_;
  mutable std::shared_mutex entries_mutex_;
  std::unordered_map<CacheKey, Entry, CacheKeyHash> entries_;
  // Under entries_mutex_: the epoch, the one of the last clear, and that of
  // each key's last invalidation since then.
  std::uint64_t epoch_ = 0;
  std::uint64_t cleared_at_ = 0;
  std::unordered_map<CacheKey, std::uint64_t, CacheKeyHash> invalidated_at_;
  mutable std::shared_mutex refreshing_mutex_;
  std::unordered_set<CacheKey, CacheKeyHash> refreshing_;
};

// ---- The process-wide cache, as the commands use it ----

template <CacheRecords T>
std::optional<T> cache_get(const CacheKey& key) {
  return ApiCache::instance().get<T>(key);
}
template <CacheRecords T>
std::optional<std::pair<T, bool>> cache_get_stale(const CacheKey& key) {
  return ApiCache::instance().get_stale<T>(key);
}
template <CacheRecords T>
void cache_set(const CacheKey& key, const T& records) {
  ApiCache::instance().set(key, records);
}
inline void cache_invalidate(const CacheKey& key) {
  ApiCache::instance().invalidate(key);
}
inline void cache_clear() {
  ApiCache::instance().clear();
}
inline std::uint64_t cache_epoch() {
  return ApiCache::instance().epoch();
}
template <CacheRecords T>
std::expected<T, px::AppError> cache_fetch_and_store(const CacheKey& key,
                                                     const CacheFetch<T>& fetch) {
  return ApiCache::instance().fetch_and_store<T>(key, fetch);
}
template <CacheRecords T>
void cache_refresh_in_background(CacheKey key, CacheFetch<T> fetch,
                                 std::function<void(const CacheKey&, const T&)> on_refreshed) {
  ApiCache::instance().refresh_in_background<T>(std::move(key), std::move(fetch),
                                                std::move(on_refreshed));
}
inline bool cache_try_begin_refresh(const CacheKey& key) {
  return ApiCache::instance().try_begin_refresh(key);
}
inline void cache_end_refresh(const CacheKey& key) {
  ApiCache::instance().end_refresh(key);
}

// The payload of "cache_updated": {"data": the records, "key": the key's
// text}, built as a generic value so every object's keys are sorted.
nlohmann::json cache_updated_payload(const CacheKey& key, std::string_view records_json);
template <CacheRecords T>
nlohmann::json cache_updated_payload(const CacheKey& key, const T& records) {
  auto json = CacheCodec<T>::write(records);
  return cache_updated_payload(key, json ? std::string_view(*json) : std::string_view("null"));
}

// ---- Template definitions ----

template <CacheRecords T>
std::optional<T> ApiCache::get(const CacheKey& key) const {
  auto text = fresh_text(key);
  if (!text) return std::nullopt;
  auto records = CacheCodec<T>::read(*text);
  if (!records) {
    log_deserialize_error(key, records.error());
    return std::nullopt;
  }
  log_hit(key);
  return std::move(*records);
}

template <CacheRecords T>
std::optional<std::pair<T, bool>> ApiCache::get_stale(const CacheKey& key) const {
  auto entry = any_text(key);
  if (!entry) return std::nullopt;
  auto records = CacheCodec<T>::read(entry->first);
  if (!records) return std::nullopt;
  log_stale_read(key, entry->second);
  return std::pair<T, bool>(std::move(*records), entry->second);
}

template <CacheRecords T>
void ApiCache::set(const CacheKey& key, const T& records) {
  auto json = CacheCodec<T>::write(records);
  if (!json) {
    log_serialize_error(key, json.error());
    return;
  }
  set_text(key, std::move(*json));
}

template <CacheRecords T>
bool ApiCache::set_if_epoch(const CacheKey& key, const T& records, std::uint64_t epoch) {
  auto json = CacheCodec<T>::write(records);
  if (!json) {
    log_serialize_error(key, json.error());
    return false;
  }
  return set_text_if_epoch(key, std::move(*json), epoch);
}

template <CacheRecords T>
std::expected<T, px::AppError> ApiCache::fetch_and_store(const CacheKey& key,
                                                         const CacheFetch<T>& fetch) {
  const std::uint64_t started = epoch();
  auto records = fetch();
  if (records) set_if_epoch(key, *records, started);
  return records;
}

template <CacheRecords T>
RefreshOutcome ApiCache::refresh_stale_entry(
    const CacheKey& key, const CacheFetch<T>& fetch,
    const std::function<void(const CacheKey&, const T&)>& on_refreshed) {
  if (!try_begin_refresh(key)) return RefreshOutcome::AlreadyRunning;
  // Releases the guard on every path, also when the fetch throws.
  struct Guard {
    ApiCache& cache;
    const CacheKey& key;
    ~Guard() { cache.end_refresh(key); }
  } guard{*this, key};
  if (is_fresh_entry(key)) return RefreshOutcome::AlreadyFresh;
  const std::uint64_t started = epoch();
  auto records = fetch();
  if (!records) return RefreshOutcome::FetchFailed;
  if (!set_if_epoch(key, *records, started)) return RefreshOutcome::Discarded;
  if (on_refreshed) on_refreshed(key, *records);
  return RefreshOutcome::Refreshed;
}

template <CacheRecords T>
void ApiCache::refresh_in_background(CacheKey key, CacheFetch<T> fetch,
                                     std::function<void(const CacheKey&, const T&)> on_refreshed) {
  spawn_detached([this, key = std::move(key), fetch = std::move(fetch),
                  on_refreshed = std::move(on_refreshed)] {
    try {
      refresh_stale_entry<T>(key, fetch, on_refreshed);
    } catch (...) {
      // A detached task has no one to report to; the stale entry stays.
    }
  });
}

}  // namespace px::api
