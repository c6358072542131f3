/*
 * Settles on one controller secret and keeps it for the life of a ControllerSecret: the stored one
 * if it is well formed, otherwise a new random one that is written to the store. settle loads,
 * reads and then updates the store; value caches its answer under the mutex, so a failed load or
 * write is not tried again later.
 */
#include "core/controller_secret.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "px/utils/log.h"
#include "px/utils/random.h"
#include "state/app_data.h"

namespace pexora::core {
namespace {

constexpr std::string_view kControllerSecretLog = "pexora_lib::core::controller_secret";

bool is_valid_secret(std::string_view s) {
  return s.size() == kControllerSecretLength && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A stored value of another length or with upper-case digits counts as absent, so settle
// overwrites it.
std::optional<std::string> stored_secret(const state::EncryptedAppData& data) {
  const auto& metadata = data.state.metadata;
  const auto it = metadata.find(kControllerSecretKey);
  if (it == metadata.end() || !is_valid_secret(it->second)) return std::nullopt;
  return it->second;
}

std::string settle(state::AppDataStore& store) {
  if (auto loaded = store.ensure_loaded(); !loaded) {
    PX_WARN(kControllerSecretLog, "Controller secret not loaded ({}); using one for this run only",
            loaded.error().reason());
    return px::random_hex(kControllerSecretLength / 2);
  }
  if (auto found = store.read(stored_secret)) return std::move(*found);

  // Two digits per byte: 32 / 2 = 16 random bytes give the length that is_valid_secret asks for.
  const std::string candidate = px::random_hex(kControllerSecretLength / 2);
  std::string chosen;
  auto updated = store.update([&](state::EncryptedAppData& data) {
    // Another writer may have stored one since the read above.
    if (auto found = stored_secret(data)) {
      chosen = std::move(*found);
      return;
    }
    data.state.metadata[std::string(kControllerSecretKey)] = candidate;
    chosen = candidate;
  });
  if (!updated) {
    PX_WARN(kControllerSecretLog, "Controller secret not stored ({}); using one for this run only",
            updated.error().reason());
  }
  // chosen is still empty if the update failed before it ran the callback.
  return chosen.empty() ? candidate : chosen;
}

}  // namespace

std::string ControllerSecret::value() {
  std::lock_guard lock(mutex_);
  if (!settled_) settled_ = settle(store_);
  return *settled_;
}

std::string controller_secret() {
  static auto* secret = new ControllerSecret(state::app_data_store());  // never freed
  return secret->value();
}

}  // namespace pexora::core
