/*
 * Holds answers as JSON texts in one map, each with its time of storing and its ttl, and hands
 * them out either while fresh or at any age with a stale flag. entries_mutex_ guards the map
 * together with the epoch counter and its marks; refreshing_mutex_ guards the separate set of keys
 * being refreshed. A fetch that must not undo an invalidation takes epoch() before it sends its
 * request and stores through set_text_if_epoch, which drops the text if the key was invalidated or
 * the cache cleared since. try_begin_refresh and end_refresh bracket one refresh of a key.
 */
#include "px/api/cache.h"

#include <array>
#include <thread>

#include "px/utils/log.h"
#include "px/utils/runtime.h"
#include "px/utils/text.h"

namespace px::api {
namespace {

constexpr std::string_view kCacheLog = "px_api::cache";

struct KeyRow {
  std::string_view text;
  std::string_view debug;
  std::chrono::seconds ttl;
};

// Indexed by the key's position.
constexpr std::array<KeyRow, 8> kKeyRows{{
    {"plans", "Plans", std::chrono::seconds(60)},
    {"payment_methods", "PaymentMethods", std::chrono::seconds(300)},
    {"notices", "Notices", std::chrono::seconds(300)},
    {"traffic_log", "TrafficLog", std::chrono::seconds(300)},
    {"user_info", "UserInfo", std::chrono::seconds(60)},
    {"invite_info", "InviteInfo", std::chrono::seconds(300)},
    {"orders", "Orders", std::chrono::seconds(60)},
    {"custom", "Custom", std::chrono::seconds(60)},
}};

// The enum value is the index, so the rows must stand in the order of CacheKey::Kind; a row added
// in one place alone would shift the names and ttls of those after it.
const KeyRow& row_of(CacheKey::Kind kind) {
  return kKeyRows[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string_view CacheKey::text() const noexcept {
  return row_of(kind_).text;
}

std::chrono::seconds CacheKey::ttl() const noexcept {
  return row_of(kind_).ttl;
}

// All custom keys share one row, so their own text is added in quotes to tell them apart in the
// log.
std::string CacheKey::debug() const {
  if (kind_ == Kind::Custom) return "Custom(" + px::debug_quoted(custom_) + ")";
  return std::string(row_of(kind_).debug);
}

// A fixed kind hashes to its index. For a custom key the text is mixed in as well, since the kind
// alone would put all of them into one bucket; the product may wrap, which is well defined for
// unsigned numbers.
std::size_t CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  const std::size_t kind = static_cast<std::size_t>(key.kind());
  if (key.kind() != CacheKey::Kind::Custom) return kind;
  return std::hash<std::string>{}(key.custom_text()) ^ (kind * 0x9e3779b97f4a7c15ULL);
}

ApiCache::ApiCache(Clock clock) : clock_(std::move(clock)) {}

ApiCache& ApiCache::instance() {
  static ApiCache* cache = new ApiCache();  // never freed: background tasks may outlive main
  return *cache;
}

// An empty clock_ means the steady clock, which a change of the system time does not move, so
// entries do not age by it.
std::chrono::steady_clock::time_point ApiCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// An age equal to the ttl still counts as fresh: an entry with 60 s is returned at 60 s and
// refused after it. The expired entry stays in the map, where any_text can still find it.
std::optional<std::string> ApiCache::fresh_text(const CacheKey& key) const {
  std::shared_lock lock(entries_mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now() - it->second.stored_at > it->second.ttl) return std::nullopt;
  return it->second.json;
}

std::optional<std::pair<std::string, bool>> ApiCache::any_text(const CacheKey& key) const {
  std::shared_lock lock(entries_mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const bool stale = now() - it->second.stored_at > it->second.ttl;
  return std::pair<std::string, bool>(it->second.json, stale);
}

std::optional<std::string> ApiCache::get_text(const CacheKey& key) const {
  auto text = fresh_text(key);
  if (text) log_hit(key);
  return text;
}

std::optional<std::pair<std::string, bool>> ApiCache::get_stale_text(const CacheKey& key) const {
  auto entry = any_text(key);
  if (entry) log_stale_read(key, entry->second);
  return entry;
}

void ApiCache::log_hit(const CacheKey& key) const {
  PX_DEBUG(kCacheLog, "[Cache] HIT {}", key.debug());
}

void ApiCache::log_stale_read(const CacheKey& key, bool stale) const {
  PX_DEBUG(kCacheLog, "[Cache] GET_STALE {} (stale: {})", key.debug(), stale);
}

// The test of fresh_text without copying the text or logging a hit.
bool ApiCache::is_fresh_entry(const CacheKey& key) const {
  std::shared_lock lock(entries_mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && now() - it->second.stored_at <= it->second.ttl;
}

// Stores without looking at the invalidation marks, so a text fetched before an invalidation would
// bring old data back; set_text_if_epoch is the guarded way.
void ApiCache::set_text(const CacheKey& key, std::string json) {
  std::unique_lock lock(entries_mutex_);
  entries_.insert_or_assign(key, Entry{std::move(json), now(), key.ttl()});
  PX_DEBUG(kCacheLog, "[Cache] SET {} (ttl: {}s)", key.debug(), key.ttl().count());
}

// With epoch 4 taken before a fetch, an invalidation sets the key's mark to 5, and 5 > 4 drops the
// text; a fetch that begins afterwards takes 5, and 5 > 5 is false, so it is stored. Check and
// store share one exclusive lock, so no invalidation can slip in between.
bool ApiCache::set_text_if_epoch(const CacheKey& key, std::string json, std::uint64_t epoch) {
  std::unique_lock lock(entries_mutex_);
  if (cleared_at_ > epoch) {
    PX_DEBUG(kCacheLog, "[Cache] DISCARD {} (cleared while fetching)", key.debug());
    return false;
  }
  if (auto it = invalidated_at_.find(key); it != invalidated_at_.end() && it->second > epoch) {
    PX_DEBUG(kCacheLog, "[Cache] DISCARD {} (invalidated while fetching)", key.debug());
    return false;
  }
  entries_.insert_or_assign(key, Entry{std::move(json), now(), key.ttl()});
  PX_DEBUG(kCacheLog, "[Cache] SET {} (ttl: {}s)", key.debug(), key.ttl().count());
  return true;
}

void ApiCache::invalidate(const CacheKey& key) {
  std::unique_lock lock(entries_mutex_);
  // The mark is set even when no entry is held, because a first fetch of this key may still be
  // under way.
  invalidated_at_.insert_or_assign(key, ++epoch_);
  if (entries_.erase(key) > 0) PX_DEBUG(kCacheLog, "[Cache] INVALIDATE {}", key.debug());
}

void ApiCache::clear() {
  std::unique_lock lock(entries_mutex_);
  const std::size_t n = entries_.size();
  entries_.clear();
  // The counter keeps rising through a clear; set back to zero, it would make epochs taken earlier
  // look newer than later marks.
  cleared_at_ = ++epoch_;
  // Every fetch that began before an invalidation began before this clear.
  invalidated_at_.clear();
  PX_INFO(kCacheLog, "[Cache] CLEAR all ({} entries)", n);
}

// To be read before the request goes out; a value taken after the answer would hide an
// invalidation that came in between.
std::uint64_t ApiCache::epoch() const {
  std::shared_lock lock(entries_mutex_);
  return epoch_;
}

std::size_t ApiCache::size() const {
  std::shared_lock lock(entries_mutex_);
  return entries_.size();
}

// True for the first caller only, until end_refresh removes the key. Each true must be followed by
// end_refresh, on failure too, or the key is never refreshed again.
bool ApiCache::try_begin_refresh(const CacheKey& key) {
  std::unique_lock lock(refreshing_mutex_);
  return refreshing_.insert(key).second;
}

void ApiCache::end_refresh(const CacheKey& key) {
  std::unique_lock lock(refreshing_mutex_);
  refreshing_.erase(key);
}

void ApiCache::log_deserialize_error(const CacheKey& key, const std::string& error) const {
  PX_WARN(kCacheLog, "[Cache] Deserialize error for {}: {}", key.debug(), error);
}

void ApiCache::log_serialize_error(const CacheKey& key, const std::string& error) const {
  PX_WARN(kCacheLog, "[Cache] Serialize error for {}: {}", key.debug(), error);
}

// The task runs after this call has returned, so it must own or share whatever it uses.
void ApiCache::spawn_detached(std::function<void()> task) {
  // A runtime that is shutting down refuses the task: the program is ending.
  if (px::Runtime* runtime = px::process_runtime()) {
    runtime->spawn(std::move(task));
    return;
  }
  std::thread(std::move(task)).detach();
}

nlohmann::json cache_updated_payload(const CacheKey& key, std::string_view records_json) {
  nlohmann::json payload = nlohmann::json::object();
  // The last argument turns exceptions off: a text that does not parse gives a discarded value,
  // which the next line replaces with null.
  payload["data"] = nlohmann::json::parse(records_json, nullptr, false);
  if (payload["data"].is_discarded()) payload["data"] = nullptr;
  // For a custom key this is the shared name "custom", not the key's own text.
  payload["key"] = std::string(key.text());
  return payload;
}

}  // namespace px::api
