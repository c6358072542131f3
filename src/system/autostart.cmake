# Start with the user's session (the entry itself is the platform's).
target_sources(trovadex_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp)
