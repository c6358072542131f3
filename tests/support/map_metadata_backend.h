// An in-memory metadata backend for tests, with a switch that makes writes
// fail the way a full disk does.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "px/api/metadata_store.h"

namespace pexora::test_support {

class MapMetadataBackend final : public px::api::MetadataBackend {
 public:
  std::optional<std::string> get(std::string_view key) override {
    std::lock_guard lock(mutex);
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, px::AppError> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex);
    if (fail_writes) return std::unexpected(px::AppError::e3003("disk full"));
    entries[std::string(key)] = std::string(value);
    return {};
  }
  void reset() {
    std::lock_guard lock(mutex);
    entries.clear();
    fail_writes = false;
  }

  std::mutex mutex;
  std::map<std::string, std::string> entries;
  bool fail_writes = false;
};

}  // namespace pexora::test_support
