// Command lines for CreateProcessW and ShellExecuteExW, and the system's own
// tools. Only the Windows implementations and their tests include this.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "px/win32/text.h"

namespace pexora::platform::windows {

// One argument quoted as the C runtime reads it back (px/win32/text.h).
using px::win32::append_quoted_argument;

// The arguments (UTF-8), each quoted as above, separated by blanks.
std::wstring quoted_arguments(const std::vector<std::string>& args);

// The whole line: the program in double quotes (a path holds none, and the
// first word is read up to the next quote), then the arguments.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// name in the system directory (GetSystemDirectoryW); only the name when
// the directory cannot be had, which the runner then refuses as relative.
std::filesystem::path system_program(std::wstring_view name);

}  // namespace pexora::platform::windows
