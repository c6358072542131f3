# The Windows implementations of the platform interfaces, added to
# PX_PLATFORM_TARGET: trovadex_app in the program's build, the platform
# library alone in the mingw-w64 cross build (top-level PX_WINDOWS_CROSS).
if(NOT PX_PLATFORM_TARGET)
  set(PX_PLATFORM_TARGET trovadex_app)
endif()
set(px_windows_sources
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elevation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/known_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_interfaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_proxy.cpp)
target_sources(${PX_PLATFORM_TARGET} PRIVATE ${px_windows_sources})
# Windows 10 interfaces, wide-character calls, and no min/max macros to
# break std::min; only for these files, not for the portable ones beside.
set_source_files_properties(${px_windows_sources} PROPERTIES COMPILE_DEFINITIONS
  "UNICODE;_UNICODE;WIN32_LEAN_AND_MEAN;NOMINMAX;_WIN32_WINNT=0x0A00;WINVER=0x0A00")
target_link_libraries(${PX_PLATFORM_TARGET} PRIVATE
  wininet rasapi32 iphlpapi ws2_32 shell32 ole32 advapi32 uuid)
