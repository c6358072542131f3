/*
 * Finds the desktop module next to the running executable and hands out its table only after
 * checking it. The caller takes the path from the first function and passes it to the second,
 * which opens the library, calls its entry point and compares the interface version. Each step
 * returns its own error text, and the library is pinned only once the table has passed.
 */
#include "program/desktop_loader.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/shared_library.h"

namespace pexora::app {

std::expected<std::filesystem::path, std::string> desktop_module_path() {
  auto self = platform::current_executable();
  if (!self) {
    return std::unexpected(fmt::format("cannot find the program's own path: {}", self.error()));
  }
  return self->parent_path() / shell::kDesktopModuleFile;
}

std::expected<const shell::DesktopModule*, std::string> load_desktop_module(
    const std::filesystem::path& file) {
  std::error_code ec;
  // With the error code overload, a path that cannot be queried counts as missing instead of
  // throwing.
  if (!std::filesystem::is_regular_file(file, ec)) {
    return std::unexpected(fmt::format("the desktop module {} is missing", file.string()));
  }
  auto library = platform::SharedLibrary::load(file);
  if (!library) {
    return std::unexpected(
        fmt::format("cannot load the desktop module {}: {}", file.string(), library.error()));
  }
  auto* entry =
      reinterpret_cast<shell::DesktopEntryPoint>(library->symbol(shell::kDesktopEntryPoint));
  if (entry == nullptr) {
    return std::unexpected(fmt::format("the desktop module {} has no entry point {}",
                                       file.string(), shell::kDesktopEntryPoint));
  }
  const shell::DesktopModule* module = entry();
  // The null test must come first, since the other tests read through the pointer.
  if (module == nullptr || module->version != shell::kDesktopModuleVersion ||
      module->init_toolkit == nullptr || module->create == nullptr) {
    // A null table is reported as interface 0.
    const int version = module ? module->version : 0;
    return std::unexpected(
        fmt::format("the desktop module {} does not fit this program (interface {}, expected {})",
                    file.string(), version, shell::kDesktopModuleVersion));
  }
  // Not unloaded again: the toolkit cannot be torn out of a running process.
  library->keep_loaded();
  return module;
}

}  // namespace pexora::app
