// The application's built-in identity.
#pragma once

#include <string_view>

namespace pexora::app {

inline constexpr std::string_view kBundleIdentifier = "com.core.Trovadex";
inline constexpr std::string_view kDisplayName = "Qelvolink";

}  // namespace pexora::app
