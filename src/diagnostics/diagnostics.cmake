# The diagnostics: the diagnostic archive (libzip) and its obfuscated form,
# the host facts, the echo services' answers and the outside endpoints.
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostic_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obfuscated_file.cpp)
target_link_libraries(trovadex_app PRIVATE PkgConfig::LIBZIP)
