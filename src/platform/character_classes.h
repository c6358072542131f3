// Unicode character classes as the system's own tables give them, for
// matching that counts letters and digits of every script (the country
// matcher's word boundaries).
#pragma once

namespace pexora::platform {

// Whether the system counts cp as a letter or a digit; false when it has no
// Unicode tables to ask. The process locale is neither read nor changed.
bool is_letter_or_digit(char32_t cp);

}  // namespace pexora::platform
