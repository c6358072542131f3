// The signed-in user's credentials as the program stores them.
#pragma once

#include <cstdint>
#include <string>

namespace pexora::state {

struct AuthCredentials {
  std::string token;
  std::string auth_data;
  std::int64_t saved_at = 0;  // Unix seconds

  bool operator==(const AuthCredentials&) const = default;
};

// Stamped with the current UTC time in whole seconds.
AuthCredentials auth_credentials_new(std::string token, std::string auth_data);

}  // namespace pexora::state
