# The system proxy, its guard and commands (the platform's store is in
# platform/).
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_commands.cpp)
