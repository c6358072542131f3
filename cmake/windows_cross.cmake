# The mingw-w64 cross build (PX_WINDOWS_CROSS, with the toolchain file
# cmake/mingw-w64.cmake; scripts/windows-test.sh drives it): the Windows
# platform layer as a static library, the helper service, the Win32 texts
# both share (libs/px-win32), and the test programs that run them under
# wine. It uses the standard library and Win32 only: no fmt, GoogleTest or
# curl exist for this target.
if(NOT WIN32)
  message(FATAL_ERROR "PX_WINDOWS_CROSS needs -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake")
endif()

include(${CMAKE_SOURCE_DIR}/cmake/warnings.cmake)
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

add_subdirectory(${CMAKE_SOURCE_DIR}/libs/px-win32 ${CMAKE_BINARY_DIR}/libs/px-win32)

add_library(trovadex_platform_windows STATIC)
target_include_directories(trovadex_platform_windows PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(trovadex_platform_windows PUBLIC px_win32 PRIVATE px_warnings)
set(PX_PLATFORM_TARGET trovadex_platform_windows)
include(${CMAKE_SOURCE_DIR}/src/platform/windows/sources.cmake)

# The helper service, Trovadex-service.exe, with its portable part.
add_subdirectory(${CMAKE_SOURCE_DIR}/helper-service ${CMAKE_BINARY_DIR}/helper-service)
if(PX_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/platform/windows ${CMAKE_BINARY_DIR}/tests/platform/windows)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/helper-service/windows ${CMAKE_BINARY_DIR}/tests/helper-service/windows)
endif()
