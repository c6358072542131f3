#include "state/credentials.h"

#include <chrono>

namespace pexora::state {

AuthCredentials auth_credentials_new(std::string token, std::string auth_data) {
  using namespace std::chrono;
  auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return {std::move(token), std::move(auth_data), static_cast<std::int64_t>(now)};
}

}  // namespace pexora::state
