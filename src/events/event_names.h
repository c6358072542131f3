// Names of the events the back end emits to the main window.
#pragma once

#include <string_view>

namespace pexora::events {

inline constexpr std::string_view kTrafficUpdate = "traffic-update";
inline constexpr std::string_view kCoreStatusChange = "core-status-change";
inline constexpr std::string_view kConnectionChange = "connection-change";
inline constexpr std::string_view kLogMessage = "log-message";
inline constexpr std::string_view kDelayResult = "delay-result";
inline constexpr std::string_view kTunStatusChanged = "tun-status-changed";
// Listed for the front end; nothing emits it.
inline constexpr std::string_view kErrorOccurred = "error-occurred";
inline constexpr std::string_view kWindowVisibility = "window-visibility";
inline constexpr std::string_view kDeepLinkImport = "deep-link-import";
inline constexpr std::string_view kCacheUpdated = "cache_updated";
inline constexpr std::string_view kSessionExpired = "session_expired";
inline constexpr std::string_view kUserInfoUpdated = "user_info_updated";

}  // namespace pexora::events
