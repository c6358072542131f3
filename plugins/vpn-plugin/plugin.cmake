# The program's own shell plugin "vpn", built into the program's library; its
# files include each other as "vpn-plugin/...".
target_sources(trovadex_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vpn_plugin.cpp)
target_include_directories(trovadex_app PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
