#include "px/api/metadata_store.h"

#include <atomic>

#include "px/utils/paths.h"

namespace px::api {
namespace {
// Write-once and never freed, so readers need no lock.
std::atomic<std::shared_ptr<MetadataBackend>*> g_backend{nullptr};
}  // namespace

void init_metadata_store(std::shared_ptr<MetadataBackend> backend) {
  if (!backend) return;  // nothing to install; a later call may still fill the slot
  auto* fresh = new std::shared_ptr<MetadataBackend>(std::move(backend));
  std::shared_ptr<MetadataBackend>* expected = nullptr;
  if (!g_backend.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
  }
}

std::shared_ptr<MetadataBackend> metadata_store() {
  auto* slot = g_backend.load(std::memory_order_acquire);
  if (slot == nullptr) px::fatal(kMetadataStoreNotInitialized);
  return *slot;
}

}  // namespace px::api
