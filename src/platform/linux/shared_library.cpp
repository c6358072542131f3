// Shared libraries through the dynamic loader (dlopen).
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace pexora::platform {

// Turns a library path into an owning handle that symbol() queries; unresolved functions fail the
// load itself, not a later call.
std::expected<SharedLibrary, std::string> SharedLibrary::load(const std::filesystem::path& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : "unknown error"));
  }
  return SharedLibrary(handle);
}

// With kept_ set the library stays mapped, so pointers from symbol() outlive this object.
SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr && !kept_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

}  // namespace pexora::platform
