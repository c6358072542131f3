# The diagnostics commands: IP lookups, the readiness probe, the diagnostic
# archive (libzip) and the host facts.
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/archive_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obfuscated_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readiness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/register.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/state/direct_http_client.cpp)
target_link_libraries(trovadex_app PRIVATE PkgConfig::LIBZIP)
