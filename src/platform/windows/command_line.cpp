/*
 * Turns a program path and UTF-8 arguments into the wide text that Windows launches take, and
 * finds the system's own tools by full path.
 */
#include "platform/windows/command_line.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace pexora::platform::windows {

std::wstring quoted_arguments(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line += L' ';
    append_quoted_argument(line, widen(arg));
  }
  return line;
}

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.native() + L"\"";
  if (!args.empty()) line += L" " + quoted_arguments(args);
  return line;
}

std::filesystem::path system_program(std::wstring_view name) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // A buffer that is too small yields the size needed, terminator included, which is above
  // MAX_PATH; so this one test covers both failures.
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(name);
  return std::filesystem::path(std::wstring_view(buffer, length)) / name;
}

}  // namespace pexora::platform::windows
