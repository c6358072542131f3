// The hosts the environment says to reach without a proxy. One
// implementation per system: posix/no_proxy.cpp today.
#pragma once

#include <string>

namespace px::os {

// no_proxy, else NO_PROXY, as curl reads them; empty when neither is set.
std::string environment_no_proxy();

}  // namespace px::os
