// The name the system gives the machine, for the diagnostics.
#pragma once

#include <optional>
#include <string>

namespace pexora::platform {

// The machine's name as Windows keeps it in the environment (COMPUTERNAME);
// other systems name it the same way where it is set. The bytes as they
// are: the caller checks them.
std::optional<std::string> computer_name();

}  // namespace pexora::platform
