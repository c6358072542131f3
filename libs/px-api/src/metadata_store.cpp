/*
 * Holds the process-wide metadata backend and, on top of it, reads and writes texts that are
 * paired with a stored time. init_metadata_store has to install a backend before the other
 * functions run, because metadata_store ends in px::fatal while the slot is empty and both
 * timed-entry functions go through it.
 */
#include "px/api/metadata_store.h"

#include <atomic>

#include "px/utils/paths.h"
#include "px/utils/time.h"

namespace px::api {
namespace {
// Write-once and never freed, so readers need no lock.
std::atomic<std::shared_ptr<MetadataBackend>*> g_backend{nullptr};
}  // namespace

void init_metadata_store(std::shared_ptr<MetadataBackend> backend) {
  if (!backend) return;  // nothing to install; a later call may still fill the slot
  auto* fresh = new std::shared_ptr<MetadataBackend>(std::move(backend));
  std::shared_ptr<MetadataBackend>* expected = nullptr;
  // Only the first backend is installed; a later or racing call loses the exchange and frees its
  // own copy.
  if (!g_backend.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
  }
}

std::shared_ptr<MetadataBackend> metadata_store() {
  auto* slot = g_backend.load(std::memory_order_acquire);
  if (slot == nullptr) px::fatal(kMetadataStoreNotInitialized);
  return *slot;
}

TimedEntry read_timed_entry(std::string_view value_key, std::string_view time_key,
                            std::int64_t ttl_seconds) {
  auto store = metadata_store();
  TimedEntry entry;
  auto time_text = store->get(time_key);
  if (!time_text) return entry;
  auto stored = px::parse_rfc3339(*time_text);
  if (!stored) return entry;
  entry.age_seconds = px::age_seconds(*stored, px::now_utc());
  // The limit itself still counts: with a limit of 60, an age of 60 is fresh and 61 is expired.
  if (entry.age_seconds > ttl_seconds) {
    entry.state = TimedEntry::State::Expired;
    return entry;
  }
  auto text = store->get(value_key);
  if (!text) return entry;
  entry.state = TimedEntry::State::Fresh;
  entry.text = std::move(*text);
  return entry;
}

std::expected<void, px::AppError> write_timed_entry(std::string_view value_key,
                                                    std::string_view time_key,
                                                    std::string_view text) {
  auto store = metadata_store();
  // The time goes last, so a failed write of the text never renews its age.
  if (auto set = store->set(value_key, text); !set) return set;
  return store->set(time_key, px::rfc3339_utc(px::now_utc()));
}

}  // namespace px::api
