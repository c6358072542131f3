// Texts for the Win32 calls, shared by the desktop program's Windows layer
// and the helper service's Windows side: UTF-8 <-> UTF-16, the system's text
// for an error code, and command-line quoting. Windows builds only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace px::win32 {

// Ill-formed input (bytes that are not UTF-8, lone surrogates) becomes
// U+FFFD rather than failing: texts cross in both directions and must
// always arrive.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for the code (FormatMessageW), as UTF-8 without the
// blanks and line break around it; "system error N" when the system has
// none.
std::string error_text(DWORD code);
inline std::string last_error_text() {
  return error_text(::GetLastError());
}

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it
// back unchanged: enclosed in double quotes when it is empty or holds a
// blank, tab, line feed, vertical tab or double quote; inside the quotes a
// double quote is preceded by a backslash and the backslashes before it, or
// before the closing quote, are doubled.
void append_quoted_argument(std::wstring& line, std::wstring_view argument);

}  // namespace px::win32
