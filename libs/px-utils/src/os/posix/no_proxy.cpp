// The environment's no_proxy on POSIX systems.
#include "os/no_proxy.h"

#include <cstdlib>

namespace px::os {

std::string environment_no_proxy() {
  const char* listed = std::getenv("no_proxy");
  if (listed == nullptr) listed = std::getenv("NO_PROXY");
  return listed != nullptr ? std::string(listed) : std::string();
}

}  // namespace px::os
