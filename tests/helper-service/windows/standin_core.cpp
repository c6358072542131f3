// The stand-in core of the helper's Windows tests, copied beside the helper
// as mihomo.exe: it records its arguments and working directory in
// "core-args.txt" beside itself (one a line), prints one line on each of
// its output streams, then waits to be ended, or ends at once when the
// configuration given with -f starts with "exit".
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

void write_line(DWORD which, const std::string& line) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, length);
  dir.erase(dir.find_last_of(L'\\') + 1);
  wchar_t cwd[MAX_PATH];
  const DWORD cwd_length = ::GetCurrentDirectoryW(MAX_PATH, cwd);

  std::wstring config;
  {
    std::ofstream record(std::filesystem::path(dir + L"core-args.txt.tmp"), std::ios::binary);
    for (int i = 1; i < count; ++i) {
      record << narrow(args[i]) << "\n";
      if (std::wstring(args[i - 1]) == L"-f") config = args[i];
    }
    record << "cwd=" << narrow(std::wstring(cwd, cwd_length)) << "\n";
  }
  // Renamed into place, so that a reader never sees half of it.
  ::MoveFileExW((dir + L"core-args.txt.tmp").c_str(), (dir + L"core-args.txt").c_str(),
                MOVEFILE_REPLACE_EXISTING);
  ::LocalFree(args);

  write_line(STD_OUTPUT_HANDLE, "core says hello\r\n");
  write_line(STD_ERROR_HANDLE, "core warns\n");
  std::ifstream in(std::filesystem::path(config), std::ios::binary);
  std::string first;
  std::getline(in, first);
  if (first.starts_with("exit")) return 0;
  ::Sleep(INFINITE);
  return 0;
}
