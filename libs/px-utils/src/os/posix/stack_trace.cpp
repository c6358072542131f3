// The stack as text on glibc systems (execinfo's backtrace).
#include "os/stack_trace.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>

namespace px::os {

std::string stack_trace() {
  std::string trace;
  std::array<void*, 65> frames{};  // this function's own frame is left out
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  if (char** symbols = ::backtrace_symbols(frames.data(), n)) {
    for (int i = 1; i < n; ++i) {
      trace += symbols[i];
      trace += '\n';
    }
    std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  }
  return trace;
}

}  // namespace px::os
