// A shared library loaded into the running process, such as the desktop
// module.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pexora::platform {

class SharedLibrary {
 public:
  // Loads the library with every symbol bound at once, so that a library of
  // another build fails here rather than at its first call. The failure text
  // is the system loader's reason.
  static std::expected<SharedLibrary, std::string> load(const std::filesystem::path& file);

  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_), kept_(other.kept_) {
    other.handle_ = nullptr;
  }
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  // Unloads the library, unless it was kept.
  ~SharedLibrary();

  // The address of the named symbol; null when the library has none.
  void* symbol(const char* name) const;
  // Leaves the library loaded for the life of the process.
  void keep_loaded() { kept_ = true; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
  bool kept_ = false;
};

}  // namespace pexora::platform
