# The TUN switch (the commands that bind it are in commands/system/).
target_sources(trovadex_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tun_switch.cpp)
