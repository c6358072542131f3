/*
 * Builds one command line for a process: the program first, then each argument, quoted and
 * separated by single spaces.
 */
#include "windows/win.h"

namespace pexora::helper::windows_os {

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted_argument(line, program.native());
  for (const auto& arg : args) {
    line += L' ';
    append_quoted_argument(line, widen(arg));
  }
  return line;
}

}  // namespace pexora::helper::windows_os
