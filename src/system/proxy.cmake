# The system proxy, its guard and commands; GNOME proxy settings through GIO.
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/gsettings_proxy.cpp)
target_link_libraries(trovadex_app PRIVATE PkgConfig::GIO)
