# The network monitor and the adapter lister it reads.
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/network_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/network_interfaces.cpp)
