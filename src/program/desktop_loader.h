// Finds and opens the desktop module for the window run.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "shell/desktop_module.h"

namespace pexora::app {

// The module's place: beside the running executable (in the build tree as
// in the installed layout); none when the executable's path is unknown.
std::expected<std::filesystem::path, std::string> desktop_module_path();

// Opens the module at the path (every symbol bound at once, so that a module
// of another build fails here rather than later) and checks its table. The
// module stays loaded for the life of the process. The error text names the
// file and what was wrong with it.
std::expected<const shell::DesktopModule*, std::string> load_desktop_module(
    const std::filesystem::path& file);

}  // namespace pexora::app
