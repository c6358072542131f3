/*
 * Forwards the two system proxy commands to the program-wide proxy functions and returns their
 * errors unchanged.
 */
#include "commands/system/system_proxy.h"

#include "system/proxy.h"

namespace pexora::commands {

std::expected<void, px::AppError> enable_system_proxy() {
  return system::enable_program_proxy();
}

std::expected<void, px::AppError> disable_system_proxy() {
  return system::disable_program_proxy();
}

}  // namespace pexora::commands
