// The secret that guards the proxy core's local controller: random per
// installation, kept in the application state, written into every
// configuration file the program generates. Never logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pexora::core {

inline constexpr std::string_view kControllerSecretKey = "controller_secret";
inline constexpr std::size_t kControllerSecretLength = 32;

// The stored secret, created (32 hex digits) and stored on first use. When
// the state store cannot be read or written, a secret for this run only.
// The same value for the whole run; safe from any thread.
std::string controller_secret();

// Tests only: forgets the value this run has settled on.
void reset_controller_secret_for_testing();

}  // namespace pexora::core
