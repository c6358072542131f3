# The system proxy, its guard, the program's switch and the proxy-state
# snapshot (the platform's store is in platform/, the commands in
# commands/system/).
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/program_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_status.cpp)
