# The system proxy and its guard; GNOME proxy settings through GIO. The
# commands that switch it are in commands/system.
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/gsettings_proxy.cpp)
target_link_libraries(trovadex_app PRIVATE PkgConfig::GIO)
