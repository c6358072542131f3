// The calling thread's stack as text, for error records captured with
// PX_BACKTRACE set. One implementation per system: posix/stack_trace.cpp
// today.
#pragma once

#include <string>

namespace px::os {

// Up to 64 frames of the caller's stack, the caller's own first, one line each as
// the system symbolises them; empty when the system gives none.
std::string stack_trace();

}  // namespace px::os
