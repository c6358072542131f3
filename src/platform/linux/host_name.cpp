// The machine's name from the environment, where it is set.
#include "platform/host_name.h"

#include <cstdlib>

namespace pexora::platform {

std::optional<std::string> computer_name() {
  const char* name = std::getenv("COMPUTERNAME");
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

}  // namespace pexora::platform
