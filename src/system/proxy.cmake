# The system proxy and its guard (the platform's store is in platform/, the
# commands that switch it in commands/system/).
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_guard.cpp)
