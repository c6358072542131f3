// The API layer's metadata entries, kept in the metadata map of the encrypted
// application-state file so that they survive restarts.
#pragma once

#include "px/api/metadata_store.h"

namespace pexora::state {

// Holds nothing of its own: every instance works on the process's store.
class AppDataMetadataBackend final : public px::api::MetadataBackend {
 public:
  // The value as the store holds it in memory; does not load the file, so
  // every key answers none until something has loaded it.
  std::optional<std::string> get(std::string_view key) override;
  // Loads the file first when needed, stores the entry, stamps updated_at
  // and writes the whole file. After a failed save the entry stays in memory.
  std::expected<void, px::AppError> set(std::string_view key, std::string_view value) override;
};

}  // namespace pexora::state
