// The Windows platform layer's test program. Started with a child mode as
// its first argument it plays the child that a case runs instead.
#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <string>

#include "check.h"
#include "platform/windows/wide_text.h"

namespace {

void write_raw(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}

// The arguments as the system's own parser reads the command line.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 2; i < count; ++i) out.push_back(pexora::platform::windows::narrow(args[i]));
  ::LocalFree(args);
  return out;
}

int child(const char* mode) {
  if (std::strcmp(mode, "--echo-args") == 0) {
    // Each argument ends with a null byte: they may hold line feeds.
    for (const auto& arg : arguments()) write_raw(STD_OUTPUT_HANDLE, arg + std::string(1, '\0'));
    return 0;
  }
  if (std::strcmp(mode, "--count-args") == 0) return static_cast<int>(arguments().size());
  if (std::strcmp(mode, "--streams") == 0) {
    write_raw(STD_OUTPUT_HANDLE, "to stdout");
    write_raw(STD_ERROR_HANDLE, "to stderr");
    return 5;
  }
  if (std::strcmp(mode, "--leave-behind") == 0 || std::strcmp(mode, "--linger") == 0) {
    // --leave-behind EVENT starts "--linger EVENT", which holds this
    // process's output handles until the event is set, and ends at once.
    const auto args = arguments();
    if (args.empty()) return -1;
    if (std::strcmp(mode, "--linger") == 0) {
      HANDLE event =
          ::OpenEventW(SYNCHRONIZE, FALSE, pexora::platform::windows::widen(args[0]).c_str());
      if (event != nullptr) ::WaitForSingleObject(event, INFINITE);
      return 0;
    }
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line =
        L"\"" + std::wstring(self) + L"\" --linger " + pexora::platform::windows::widen(args[0]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info)) {
      return -1;
    }
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    write_raw(STD_OUTPUT_HANDLE, "left one behind");
    return 0;
  }
  if (std::strcmp(mode, "--hang") == 0) {
    ::Sleep(INFINITE);
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) return child(argv[1]);
  return wintest::run_all(argc, argv);
}
