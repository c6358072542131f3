# The network monitor (the adapter lister it reads is in platform/).
target_sources(trovadex_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/network_monitor.cpp)
