#include "program/desktop_loader.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace pexora::app {

std::expected<std::filesystem::path, std::string> desktop_module_path() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("cannot find the program's own path: {}", ec.message()));
  return self.parent_path() / shell::kDesktopModuleFile;
}

std::expected<const shell::DesktopModule*, std::string> load_desktop_module(
    const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return std::unexpected(fmt::format("the desktop module {} is missing", file.string()));
  }
  // Not unloaded again: the toolkit cannot be torn out of a running process.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load the desktop module {}: {}", file.string(),
                                       why ? why : "unknown error"));
  }
  auto* entry =
      reinterpret_cast<shell::DesktopEntryPoint>(::dlsym(handle, shell::kDesktopEntryPoint));
  if (entry == nullptr) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("the desktop module {} has no entry point {}",
                                       file.string(), shell::kDesktopEntryPoint));
  }
  const shell::DesktopModule* module = entry();
  if (module == nullptr || module->version != shell::kDesktopModuleVersion ||
      module->init_toolkit == nullptr || module->create == nullptr) {
    const int version = module ? module->version : 0;
    ::dlclose(handle);
    return std::unexpected(
        fmt::format("the desktop module {} does not fit this program (interface {}, expected {})",
                    file.string(), version, shell::kDesktopModuleVersion));
  }
  return module;
}

}  // namespace pexora::app
