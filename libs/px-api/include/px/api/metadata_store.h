// The API layer's small persistent key/value store. The layer does not know
// where the entries live: the application installs one backend at start-up,
// and everything that keeps a value across restarts goes through it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "px/utils/app_error.h"

namespace px::api {

inline constexpr std::string_view kMetadataStoreNotInitialized =
    "MetadataStore not initialized — call init_metadata_store() first";

// Text keys to text values. There is no removal: a value is cleared by
// setting it to the empty text.
class MetadataBackend {
 public:
  virtual ~MetadataBackend() = default;
  // A copy of the value stored for key, or none when it was never set.
  virtual std::optional<std::string> get(std::string_view key) = 0;
  // Stores a copy of value under key; an AppError when it cannot be made durable.
  virtual std::expected<void, px::AppError> set(std::string_view key, std::string_view value) = 0;
};

// Installs the process's backend. Only the first call counts: a later
// backend is dropped without a message.
void init_metadata_store(std::shared_ptr<MetadataBackend> backend);

// A handle to the installed backend; stops the program when none is
// installed yet (a start-up ordering bug, not a runtime failure).
std::shared_ptr<MetadataBackend> metadata_store();

// A cached text kept under two keys: the value, and the RFC 3339 time it was
// stored at (the discovery caches: site configuration, TXT gateway data).
struct TimedEntry {
  enum class State { Missing, Expired, Fresh };
  State state = State::Missing;
  std::int64_t age_seconds = 0;  // Expired and Fresh: whole seconds since stored
  std::string text;              // Fresh only
};
// Reads the time first: missing or unreadable is Missing; older than
// ttl_seconds is Expired, and the value is not read then; a time in the
// future is fresh. A Fresh entry whose value key is missing is Missing.
TimedEntry read_timed_entry(std::string_view value_key, std::string_view time_key,
                            std::int64_t ttl_seconds);
// Stores the value, then the time (now), so a reader never pairs a new time
// with an old value.
std::expected<void, px::AppError> write_timed_entry(std::string_view value_key,
                                                    std::string_view time_key,
                                                    std::string_view text);

}  // namespace px::api
