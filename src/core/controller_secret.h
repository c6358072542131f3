// The secret that guards the proxy core's local controller: random per
// installation, kept in the application state, written into every
// configuration file the program generates. Never logged.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_data.h"

namespace pexora::core {

inline constexpr std::string_view kControllerSecretKey = "controller_secret";
inline constexpr std::size_t kControllerSecretLength = 32;

// The secret kept in one state store: created (32 hex digits) and stored on
// first use; when the store cannot be read or written, a secret for this
// object only. The same value for the object's life; safe from any thread.
class ControllerSecret {
 public:
  explicit ControllerSecret(state::AppDataStore& store) : store_(store) {}
  std::string value();

 private:
  state::AppDataStore& store_;
  std::mutex mutex_;
  std::optional<std::string> settled_;
};

// The secret of the process's state store, for the whole run.
std::string controller_secret();

}  // namespace pexora::core
