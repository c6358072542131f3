// Small Win32 helpers of the helper service's Windows side: owned handles,
// the command line, and the shared texts of px/win32.
// Only the files of this folder include this.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "px/win32/text.h"

namespace pexora::helper::windows_os {

// A failed call to the service control manager, in the words the helper's
// messages use (the code is not part of them).
inline constexpr char kScmFailure[] = "IO error in winapi call";

// UTF-8 <-> UTF-16, the system's error texts and the quoting of one
// argument, shared with the desktop program's Windows layer.
using px::win32::append_quoted_argument;
using px::win32::error_text;
using px::win32::last_error_text;
using px::win32::narrow;
using px::win32::widen;

// The program as the first word, then each argument quoted as above.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace pexora::helper::windows_os
