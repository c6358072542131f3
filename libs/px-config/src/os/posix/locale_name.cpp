// The locale name on POSIX systems: the LANG variable.
#include "os/locale_name.h"

#include <cstdlib>

namespace px::config::os {

std::optional<std::string> locale_name() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr) return std::nullopt;
  return std::string(lang);
}

}  // namespace px::config::os
