// UTF-8 <-> UTF-16 for the Win32 calls, and the system's text for an error
// code (px/win32/text.h). Only the Windows implementations include this.
#pragma once

#include "px/win32/text.h"

namespace pexora::platform::windows {

using px::win32::error_text;
using px::win32::last_error_text;
using px::win32::narrow;
using px::win32::widen;

}  // namespace pexora::platform::windows
