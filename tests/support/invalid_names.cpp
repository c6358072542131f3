// Linked into the test binaries whose tests look up names that must not
// resolve: a name under "invalid." is answered "no such name" at once, as
// RFC 6761 asks of resolver libraries and glibc does not do, instead of a
// query to the machine's DNS server. Every other lookup is the system's.
#include <dlfcn.h>
#include <netdb.h>

#include <string_view>

#include "px/utils/text.h"

namespace {

bool is_invalid_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  return px::ascii_iequals(dot == std::string_view::npos ? name : name.substr(dot + 1), "invalid");
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && is_invalid_name(node)) return EAI_NONAME;
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, result);
}
